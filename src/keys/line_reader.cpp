#include "keys/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace kivo {

size_t memory_source::fill(void* ctx, char* to, size_t room)
{
    auto* self = static_cast<memory_source*>(ctx);
    size_t n = std::min(room, self->bytes_.size());
    if (n > 0)
        std::memcpy(to, self->bytes_.data(), n);
    self->bytes_ = self->bytes_.subspan(n);
    return n;
}

line_reader::line_reader(byte_source source) : source_(source), buffer_(new char[read_size + margin]) {}

void line_reader::refill()
{
    size_t from = std::min(pos_, keep_);
    std::memmove(buffer_.get(), buffer_.get() + from, end_ - from);
    end_ -= from;
    pos_ -= from;
    if (keep_ != none)
        keep_ -= from;
    while (end_ - pos_ < piece_max && !at_eof_) {
        size_t n = source_.fill(source_.ctx, buffer_.get() + end_, read_size - end_);
        if (n == 0)
            at_eof_ = true;
        end_ += n;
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
