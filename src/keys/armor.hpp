// Armored blocks: a record as text, between a BEGIN and an END line, with the
// owner's identity on an "ident:" line and the record in base64 lines of 76.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/heap_buffer.hpp"
#include "base/identity.hpp"

namespace kivo {

// The text of one block: "-----BEGIN KIVO LABEL-----", "ident:IDENT", the
// record's base64 lines, "-----END KIVO LABEL-----", each ending in a line
// feed. `kind` says whether the record is a secret (an unsealed or a sealed
// secret key is as good as the key to whoever guesses its passphrase): the
// buffer is then wiped when it goes, and so is every copy made on the way.
// An identity too long for the header line is refused ("ident too long").
heap_buffer armored_block_text(const char* label, std::span<const uint8_t> record, const char* ident,
                               secrecy kind);

// Reads the block in `text` into `record`, which must come out exactly full,
// and its identity into `ident`; `name` names the input in the reports. The
// text ends at its first zero byte within the span, and nothing past the
// span is read. The label is not looked at: records are told apart by their
// length.
void parse_armored_block(std::span<const uint8_t> text, const char* name, std::span<uint8_t> record,
                         identity& ident);

// The text of `bytes` as a reader sees it: up to its first zero byte.
std::string_view text_of(std::span<const uint8_t> bytes);

}  // namespace kivo
