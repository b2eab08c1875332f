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

// Encodes `data` into `out` followed by a zero byte. Returns the length of
// the text, or -1 when text and terminator do not fit in `out`.
ptrdiff_t b64_encode(std::span<const uint8_t> data, std::span<char> out);

// Decodes `text` (which ends early at a zero byte) into `out`. Returns the
// number of bytes decoded, or -1 when the text is malformed or its data would
// exceed out.size().
ptrdiff_t b64_decode(std::string_view text, std::span<uint8_t> out);

}  // namespace kivo
