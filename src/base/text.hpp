// Small pieces of text handling shared by every reader of kivo's text
// formats. Texts are ranges [begin, end) of a zero-terminated file buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// The "ident:%63s" scan: `text` must start with exactly "ident:"; white
// space after the colon (line ends included) is skipped and the identity is
// the following run of non-white characters, of which at most 63 are kept.
// Fills `ident` zero-terminated and returns true, or returns false when the
// prefix is missing or no non-white character follows before the end.
bool scan_ident(std::string_view text, char (&ident)[64]);

// The first occurrence of `needle` in `text`, or npos.
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

// `text` up to (not including) its first line end, made printable: what a
// report echoes of a line taken from a file.
std::string echo_line(std::string_view text);

}  // namespace kivo
