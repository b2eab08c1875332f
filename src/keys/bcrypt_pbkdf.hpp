// bcrypt_pbkdf over Blowfish: passphrase and salt to key bytes.
#pragma once

#include <cstdint>
#include <span>

#include "keys/blowfish.hpp"

namespace kivo {

// Fills all of `key` and returns 0, or returns -1 without touching `key`
// when it refuses its parameters (rounds 0, empty passphrase, salt empty or
// over 2^20 bytes, key empty or over 1024 bytes, a Blowfish round this
// processor cannot run) or runs out of memory. Every round gives the same
// key; `faster` times them first (faster_variant).
int bcrypt_pbkdf(std::span<const uint8_t> pass, std::span<const uint8_t> salt, std::span<uint8_t> key,
                 uint32_t rounds, blowfish_variant variant = blowfish_variant::faster);

}  // namespace kivo
