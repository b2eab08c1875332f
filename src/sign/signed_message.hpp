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

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/identity.hpp"
#include "keys/records.hpp"

namespace kivo {

inline constexpr std::string_view signed_message_begin = "-----BEGIN KIVO SIGNED MESSAGE-----\n";
inline constexpr std::string_view signed_message_signature = "-----BEGIN KIVO SIGNATURE-----\n";
inline constexpr std::string_view signed_message_end = "-----END KIVO SIGNED MESSAGE-----\n";
static_assert(signed_message_begin.size() == 36 && signed_message_signature.size() == 31 &&
              signed_message_end.size() == 34);

// What a signed message holds. `message` points into the bytes it was
// parsed from: the message is verified where it lies, never copied.
struct signed_message {
    std::span<const uint8_t> message;
    identity ident;
    sig signature;
};

// Parses the bytes of a signed message into `out`, or fails with the
// reports of verification; `name` names the file in them. The bytes are
// read as text, which ends at their first zero byte; nothing past the end
// of `bytes` is read.
void parse_signed_message(std::span<const uint8_t> bytes, const char* name, signed_message& out);

// A signed message as the three pieces it is written in: the BEGIN line,
// the message where it lies (not copied, so that a gigabyte is written
// from the buffer it was read into), and all that follows it. The pieces
// are made whole before anything is written: an identity too long for the
// ident line ("ident too long") is refused when this is made.
class signed_message_pieces {
public:
    signed_message_pieces(std::span<const uint8_t> message, const char* ident, const sig& signature);

    std::array<std::span<const uint8_t>, 3> pieces() const;
    size_t size() const { return signed_message_begin.size() + message_.size() + part_length_; }

    // The marker and ident line (held to 1023 bytes, as the header lines of
    // every block), the record's base64 lines and the END marker.
    static constexpr size_t header_room = 1024;
    using signature_part = std::array<char, header_room + 256>;

private:
    std::span<const uint8_t> message_;
    signature_part part_;
    size_t part_length_;
};

// Bytes of the signed message of a message of this length signed under this
// identity.
size_t signed_message_length(size_t message_length, const char* ident);

// Refuses a message whose signed message would not read back as written: one
// larger than kivo reads (max_output), or one that would parse back as
// another message, which no signature can make verify (a zero byte ends the
// text, and the SIGNATURE marker, which holds its line end, ends the message
// wherever on a line it starts). It needs only the identity, not the
// signature, so it runs before anyone is asked for a passphrase; `name`
// names the message in the report.
void check_signed_message(std::span<const uint8_t> message, const char* ident, const char* name);

}  // namespace kivo
