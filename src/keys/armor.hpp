// Armored blocks: a record as text, between a BEGIN and an END line, with the
// owner's identity on an "ident:" line and the record in base64 lines of 76.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/heap_buffer.hpp"
#include "base/identity.hpp"
#include "host/output_file.hpp"

namespace kivo {

// Writes one block to `out`, which it opens; committing it is the caller's.
void write_armored_block(output_file& out, const char* label, std::span<const uint8_t> record,
                         const char* ident);

// The text of one block, in memory, as write_armored_block writes it; for
// records that hold no secret (a signature). An identity too long for the
// header line is refused ("ident too long").
heap_buffer armored_block_text(const char* label, std::span<const uint8_t> record, const char* ident,
                               secrecy kind);

// Reads the block in `text` (it ends at its first zero byte within `text`;
// nothing past it is read) into `record`, which must come out exactly full,
// and its identity into `ident`; `name` names it in the reports. The label
// is not looked at: records are told apart by their length.
void parse_armored_block(std::span<const uint8_t> text, const char* name, std::span<uint8_t> record,
                         identity& ident);

// Reads the block in `path` ("-": standard input) into `record`, which must
// come out exactly full, and its identity into `ident`. The label is not
// looked at: records are told apart by their length.
void read_armored_block(const char* path, std::span<uint8_t> record, identity& ident);

}  // namespace kivo
