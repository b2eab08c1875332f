// Small pieces of text handling shared by every reader of kivo's text
// formats. Texts are ranges [begin, end) of a zero-terminated file buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/identity.hpp"

namespace kivo {

// The "ident:%63s" scan: `text` must start with exactly "ident:"; white
// space after the colon (line ends included) is skipped and the identity is
// the following run of non-white characters, of which at most
// identity::max_length are kept.
// Fills `ident` zero-terminated and returns true, or returns false when the
// prefix is missing, no non-white character follows before the end, or the
// line is not clean.
//
// Clean: the identity is read up to white space, and a carriage return is
// white space, so "ident:alice\rident:mallory" would be filed as alice while
// a terminal shows mallory. Every byte from just after "ident:" to the line
// end that follows the identity (the end of text when there is none) must
// therefore be a control byte only if it is a tab, a line end of a blank
// line skipped before the identity, or one carriage return directly before
// a line end (CR LF files read as before); DEL counts as a control byte.
bool scan_ident(std::string_view text, identity& ident);

// The "ident line, then base64 body" shape of every armored text: `text`
// starts at the ident line, which scan_ident reads into `ident`, and the
// body is everything after the first line end of that line. The body starts
// there even when the identity was taken from a later line, after a bare
// "ident:" and blank lines: those lines are then the body's first.
enum class ident_line { read, no_ident, no_line_end };
ident_line split_ident_line(std::string_view text, identity& ident, std::string_view& body);

// The same, returning the body; fails with "no ident found: LINE" (the line
// echoed alone, whatever follows it) or, when the ident line has no line
// end, "invalid header".
std::string_view read_ident_line(std::string_view text, identity& ident);

// True when an identity holds no control byte other than a tab, nor DEL: the
// rule for an identity that stands in a field of its own rather than on an
// ident line.
bool ident_is_clean(std::string_view ident);

// The first occurrence of `needle` in `text`, or npos.
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

// `text` up to (not including) its first line end, made printable: what a
// report echoes of a line taken from a file.
std::string echo_line(std::string_view text);

}  // namespace kivo
