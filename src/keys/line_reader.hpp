// The keyring's lines, read as through a line buffer of 1024 bytes: a piece
// is at most 1023 bytes and ends after the first line end, so a longer line
// comes in several pieces, each handled as a line of its own.
//
// A keyring of a million keys is read in about the time `wc -l` takes over
// it (bench/keyring): the text comes in chunks of 256 KiB into the reader's
// own buffer, a line end is sought 16 bytes at a time (the last vector may
// reach into the zero bytes kept after the data, which the reader owns, so
// no read passes the end of the caller's text), and the base64 lines of a
// block are handed on where they lie in the buffer instead of being copied.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace kivo {

// Where a reader's bytes come from: `fill` copies at most `room` bytes to
// `to` and returns how many, 0 once there are no more; it reports its own
// failures. The keyring in memory is one such source; the command's keyring
// file, read as it comes, is another.
struct byte_source {
    size_t (*fill)(void* ctx, char* to, size_t room) = nullptr;
    void* ctx = nullptr;
};

// The source that hands out `bytes`, which must outlive it.
class memory_source {
public:
    explicit memory_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    byte_source source() { return {&memory_source::fill, this}; }

private:
    static size_t fill(void* ctx, char* to, size_t room);
    std::span<const uint8_t> bytes_;
};

class line_reader {
public:
    // Reads what `source` gives, until it gives no more.
    explicit line_reader(byte_source source);

    // The next piece as text, which ends at a zero byte if the piece holds
    // one (the piece itself still runs to its line end). False at end of file.
    bool next_piece(std::string_view& text);

    // Takes the next piece when it is the line `line` (no zero byte in it),
    // without looking for its line end first. `line` ends in a line feed,
    // which may also be a carriage return and a line feed, as in a key
    // file; where the line may end the file, `may_end_file`, the end of the
    // file may stand in for its line feed, after the carriage return or not:
    // the last line of a file saved without its final line feed.
    bool take_line(std::string_view line, bool may_end_file = false);

    // Reads pieces up to the line `end_line` (taken as by take_line, and
    // which may end the file) and returns them joined, line ends included,
    // cut at 1023 characters: what a bounded append of every piece into
    // `b64` makes. The text is that stretch of the reader's own buffer
    // while the pieces lie there unbroken, otherwise a copy in `b64`;
    // either way it holds until the next read. False when the file ends
    // first.
    bool read_lines_until(std::string_view end_line, char (&b64)[1024], std::string_view& text);

private:
    static constexpr size_t piece_max = 1023;
    static constexpr size_t read_size = size_t{256} << 10;
    static constexpr size_t margin = 16;  // zero bytes kept after the data, for whole-vector reads
    static constexpr size_t none = SIZE_MAX;

    void refill();
    bool take_other_line_end(std::string_view line, bool may_end_file);

    byte_source source_;
    std::unique_ptr<char[]> buffer_;  // read_size bytes, then the margin
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t keep_ = none;  // data from here on survives a refill, though before pos_
    bool at_eof_ = false;
};

// The members used for every line are defined here, where the keyring's
// loop can inline them: a lookup in 200,000 keys takes 249 million
// instructions so, and 296 million with them out of line (callgrind).

namespace line_reader_detail {

// The offset of the first line end or zero byte in p[0, limit), or limit.
// Lines are short, so 16 bytes at a time inline beats a library call per
// line; the last vector may reach up to 15 bytes past the limit, into the
// reader's margin.
inline size_t find_line_stop(const char* p, size_t limit)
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

}  // namespace line_reader_detail

inline bool line_reader::next_piece(std::string_view& text)
{
    if (end_ - pos_ < piece_max && !at_eof_)
        refill();
    if (pos_ == end_)
        return false;
    const char* p = buffer_.get() + pos_;
    size_t available = std::min(piece_max, end_ - pos_);
    size_t stop = line_reader_detail::find_line_stop(p, available);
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

inline bool line_reader::take_line(std::string_view line, bool may_end_file)
{
    if (end_ - pos_ < piece_max && !at_eof_)
        refill();
    const size_t left = end_ - pos_;
    const char* p = buffer_.get() + pos_;
    if (left >= line.size() && std::memcmp(p, line.data(), line.size()) == 0) {
        pos_ += line.size();
        return true;
    }
    // Any other line end has a carriage return where the line feed stands,
    // or the file ends there: only then is the line looked at again, out of
    // line. A keyring of LF line ends costs next to nothing more so: a
    // lookup in 200,000 keys takes 248.2 million instructions, against
    // 246.0 million when only LF was read and 251.9 million with the other
    // line ends checked inline (callgrind).
    // Fewer than piece_max bytes are left only at the end of the file, so
    // the bytes after the marker are all there to be looked at.
    const size_t marker = line.size() - 1;
    if (left > marker ? p[marker] != '\r' : !may_end_file || left < marker)
        return false;
    return take_other_line_end(line, may_end_file);
}

inline bool line_reader::read_lines_until(std::string_view end_line, char (&b64)[1024], std::string_view& text)
{
    size_t copied = 0;
    bool in_place = true;
    size_t run = 0;  // in place: the length of the join, from keep_
    keep_ = none;
    std::string_view line;
    for (;;) {
        if (take_line(end_line, true))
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
