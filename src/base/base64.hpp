// Base64, standard alphabet with "=" padding.
//
// The decoder accepts exactly what the resolver's b64_pton accepts (white
// space skipped anywhere, "=" padding rules, nothing but white space after
// the padding, zero leftover bits, no text ending inside a group), except
// that a result may fill the capacity exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo {

// Characters that encoding n bytes produces, without a terminator.
constexpr size_t b64_encoded_length(size_t n) { return (n + 2) / 3 * 4; }
// Bytes that a text of n characters can decode to at most.
constexpr size_t b64_decoded_capacity(size_t n) { return (n + 3) / 4 * 3; }

// Characters in a line of kivo's base64 text, and the bytes it carries.
constexpr size_t b64_line_chars = 76;
constexpr size_t b64_line_bytes = 57;
// Characters that b64_encode_lines makes of n bytes: the encoded text with
// a "\n" after every 76 characters and after the last, shorter line.
constexpr size_t b64_lines_length(size_t n)
{
    return b64_encoded_length(n) + (n + b64_line_bytes - 1) / b64_line_bytes;
}

// Encodes `data` into `out` followed by a zero byte. Returns the length of
// the text, or -1 when text and terminator do not fit in `out`.
ptrdiff_t b64_encode(std::span<const uint8_t> data, std::span<char> out);

// Encodes `data` into `out` as lines of 76 characters, each followed by
// "\n", the last one carrying what is left (1 to 76 characters); no zero
// byte follows. Returns b64_lines_length(data.size()), or -1 when that does
// not fit in `out`. Nothing is written for empty data.
ptrdiff_t b64_encode_lines(std::span<const uint8_t> data, std::span<char> out);

// Decodes `text` (which ends early at a zero byte) into `out`. Returns the
// number of bytes decoded, or -1 when the text is malformed or its data would
// exceed out.size(). Nothing is written past the bytes decoded so far.
ptrdiff_t b64_decode(std::string_view text, std::span<uint8_t> out);

}  // namespace kivo
