#include "keys/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "base/failure.hpp"

namespace kivo {

line_reader::line_reader(unique_fd fd, const char* path)
    : fd_(std::move(fd)), path_(path), buffer_(new char[read_size + margin])
{
}

void line_reader::refill()
{
    size_t from = std::min(pos_, keep_);
    std::memmove(buffer_.get(), buffer_.get() + from, end_ - from);
    end_ -= from;
    pos_ -= from;
    if (keep_ != none)
        keep_ -= from;
    while (end_ - pos_ < piece_max && !at_eof_) {
        ssize_t n = ::read(fd_.get(), buffer_.get() + end_, read_size - end_);
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "read from %s", path_);
        if (n == 0)
            at_eof_ = true;
        end_ += static_cast<size_t>(n);
    }
    std::memset(buffer_.get() + end_, 0, margin);
}

// The line without its line feed is there, and the bytes after it are a
// carriage return or the end of the file (take_line has checked that much).
bool line_reader::take_other_line_end(std::string_view line, bool may_end_file)
{
    const size_t left = end_ - pos_;
    const size_t marker = line.size() - 1;
    const char* p = buffer_.get() + pos_;
    if (std::memcmp(p, line.data(), marker) != 0)
        return false;
    size_t length = marker;
    if (length < left && p[length] == '\r')
        ++length;
    if (length < left && p[length] == '\n')
        ++length;
    else if (!(may_end_file && length == left))
        return false;
    pos_ += length;
    return true;
}

}  // namespace kivo
