#include "keys/line_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "base/failure.hpp"

namespace kivo {

namespace {

// The offset of the first line end or zero byte in p[0, limit), or limit.
// Lines are short, so 16 bytes at a time inline beats a library call per
// line; the last vector may reach up to 15 bytes past the limit, into the
// reader's margin.
size_t find_line_stop(const char* p, size_t limit)
{
    using bytes16 = char __attribute__((vector_size(16)));
    const bytes16 line_ends = bytes16{} + '\n';
    const bytes16 zeros = bytes16{};
    for (size_t i = 0; i < limit; i += 16) {
        bytes16 v;
        std::memcpy(&v, p + i, sizeof v);
        bytes16 hits = (v == line_ends) | (v == zeros);  // 0xff in every such byte
        uint64_t half[2];
        std::memcpy(half, &hits, sizeof half);
        for (size_t h = 0; h < 2; ++h) {
            if (half[h]) {
                int skip = std::endian::native == std::endian::little ? std::countr_zero(half[h])
                                                                      : std::countl_zero(half[h]);
                return std::min(i + 8 * h + static_cast<size_t>(skip) / 8, limit);
            }
        }
    }
    return limit;
}

}  // namespace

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
            fail_sys("read from %s", path_);
        if (n == 0)
            at_eof_ = true;
        end_ += static_cast<size_t>(n);
    }
    std::memset(buffer_.get() + end_, 0, margin);
}

bool line_reader::next_piece(std::string_view& text)
{
    if (end_ - pos_ < piece_max && !at_eof_)
        refill();
    if (pos_ == end_)
        return false;
    const char* p = buffer_.get() + pos_;
    size_t available = std::min(piece_max, end_ - pos_);
    size_t stop = find_line_stop(p, available);
    size_t length = available;
    if (stop == available) {
        text = std::string_view(p, length);
    } else if (p[stop] == '\n') {
        length = stop + 1;  // the line end belongs to the piece
        text = std::string_view(p, length);
    } else {
        text = std::string_view(p, stop);  // a zero byte ends the text, not the piece
        if (const void* line_end = std::memchr(p + stop, '\n', available - stop))
            length = static_cast<size_t>(static_cast<const char*>(line_end) - p) + 1;
    }
    pos_ += length;
    return true;
}

bool line_reader::take_line(std::string_view line)
{
    if (end_ - pos_ < piece_max && !at_eof_)
        refill();
    if (end_ - pos_ < line.size() || std::memcmp(buffer_.get() + pos_, line.data(), line.size()) != 0)
        return false;
    pos_ += line.size();
    return true;
}

bool line_reader::read_lines_until(std::string_view end_line, char (&b64)[1024], std::string_view& text)
{
    size_t copied = 0;
    bool in_place = true;
    size_t run = 0;  // in place: the length of the join, from keep_
    keep_ = none;
    std::string_view line;
    for (;;) {
        if (take_line(end_line))
            break;
        if (!next_piece(line))
            return false;
        auto offset = static_cast<size_t>(line.data() - buffer_.get());
        size_t length = pos_ - offset;
        if (in_place) {
            if (keep_ == none)
                keep_ = offset;
            if (offset == keep_ + run && line.size() == length && run + length <= piece_max) {
                run += length;
                continue;
            }
            std::memcpy(b64, buffer_.get() + keep_, run);
            copied = run;
            in_place = false;
            keep_ = none;
        }
        size_t take = std::min(line.size(), piece_max - copied);
        std::memcpy(b64 + copied, line.data(), take);
        copied += take;
    }
    if (!in_place) {
        text = std::string_view(b64, copied);
        return true;
    }
    text = std::string_view(run ? buffer_.get() + keep_ : b64, run);
    keep_ = none;
    return true;
}

}  // namespace kivo
