// The keyring's lines, read as through a line buffer of 1024 bytes: a piece
// is at most 1023 bytes and ends after the first line end, so a longer line
// comes in several pieces, each handled as a line of its own.
//
// A keyring of a million keys is read in about the time `wc -l` takes over
// it (bench/keyring): the file comes in reads of 256 KiB, a line end is
// sought 16 bytes at a time, and the base64 lines of a block are handed on
// where they lie in the buffer instead of being copied.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/files.hpp"

namespace kivo {

class line_reader {
public:
    // Reads `fd`, which it owns; `path` names it in a failed read's report.
    line_reader(unique_fd fd, const char* path);

    // The next piece as text, which ends at a zero byte if the piece holds
    // one (the piece itself still runs to its line end). False at end of file.
    bool next_piece(std::string_view& text);

    // Takes the next piece when it is exactly `line` (a whole line, no zero
    // byte in it), without looking for its line end first.
    bool take_line(std::string_view line);

    // Reads pieces up to one that is exactly `end_line` and returns them
    // joined, line ends included, cut at 1023 characters: what a bounded
    // append of every piece into `b64` makes. The text is that stretch of
    // the reader's own buffer while the pieces lie there unbroken, otherwise
    // a copy in `b64`; either way it holds until the next read. False when
    // the file ends first.
    bool read_lines_until(std::string_view end_line, char (&b64)[1024], std::string_view& text);

private:
    static constexpr size_t piece_max = 1023;
    static constexpr size_t read_size = size_t{256} << 10;
    static constexpr size_t margin = 16;  // zero bytes kept after the data, for whole-vector reads
    static constexpr size_t none = SIZE_MAX;

    void refill();

    unique_fd fd_;
    const char* path_;
    std::unique_ptr<char[]> buffer_;  // read_size bytes, then the margin
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t keep_ = none;  // data from here on survives a refill, though before pos_
    bool at_eof_ = false;
};

}  // namespace kivo
