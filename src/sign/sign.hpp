// Signing in memory: the steps that -S and kivo_sign take between reading
// a secret key and writing what it signed.
#pragma once

#include <cstdint>
#include <span>

#include "base/heap_buffer.hpp"
#include "keys/records.hpp"

namespace kivo {

// The signature of every byte of `message` by an open secret key: the
// record of a detached signature and of a signed message alike, carrying
// the key pair's fingerprint.
sig sign_bytes(const seckey& key, std::span<const uint8_t> message);

// The text of a detached signature file: the record as an armored block
// "SIGNATURE" under the signer's identity. An identity too long for the
// block's header line is refused ("ident too long").
heap_buffer signature_text(const sig& signature, const char* ident);

}  // namespace kivo
