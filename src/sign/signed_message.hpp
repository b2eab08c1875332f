// The signed message: one text file that carries a message and its
// signature. Its six pieces, in this order:
//
//   "-----BEGIN KIVO SIGNED MESSAGE-----\n"
//   the message, byte for byte, nothing added (not even a line end)
//   "-----BEGIN KIVO SIGNATURE-----\n"
//   "ident:" the signer's identity "\n"
//   the 74-byte sig record in base64, lines of 76 and 24 characters
//   "-----END KIVO SIGNED MESSAGE-----\n"
//
// The signature covers exactly the message. Markers are found by substring
// search in the file read as text, so a zero byte ends the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/identity.hpp"
#include "host/output_file.hpp"
#include "keys/records.hpp"

namespace kivo {

inline constexpr std::string_view signed_message_begin = "-----BEGIN KIVO SIGNED MESSAGE-----\n";
inline constexpr std::string_view signed_message_signature = "-----BEGIN KIVO SIGNATURE-----\n";
inline constexpr std::string_view signed_message_end = "-----END KIVO SIGNED MESSAGE-----\n";
static_assert(signed_message_begin.size() == 36 && signed_message_signature.size() == 31 &&
              signed_message_end.size() == 34);

// What a signed message holds. `message` points into the text it was parsed
// from: the message is verified where it lies, never copied.
struct signed_message {
    std::span<const uint8_t> message;
    identity ident;
    sig signature;
};

// Parses `text` (the whole file; it ends at its first zero byte) into `out`,
// or fails with the reports of verification; `path` names the file in them.
void parse_signed_message(std::string_view text, const char* path, signed_message& out);

// Writes a signed message to `out`, which it opens; committing it is the
// caller's.
void write_signed_message(output_file& out, std::span<const uint8_t> message, const char* ident,
                          const sig& signature);

// Bytes that write_signed_message writes for a message of this length
// signed under this identity.
size_t signed_message_length(size_t message_length, const char* ident);

// Refuses a message whose signed message would not read back as written: one
// larger than kivo reads (max_output), or one that would parse back as
// another message, which no signature can make verify (a zero byte ends the
// text, and the SIGNATURE marker, which holds its line end, ends the message
// wherever on a line it starts). It needs only the identity, not the
// signature, so it runs before anyone is asked for a passphrase; `path`
// names the message in the report.
void check_signed_message(std::span<const uint8_t> message, const char* ident, const char* path);

}  // namespace kivo
