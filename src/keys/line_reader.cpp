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

}  // namespace kivo
