// bcrypt_pbkdf over Blowfish: passphrase and salt to key bytes.
#pragma once

#include <cstdint>
#include <span>

namespace kivo {

// Fills all of `key` and returns 0, or returns -1 without touching `key`
// when it refuses its parameters (rounds 0, empty passphrase, salt empty or
// over 2^20 bytes, key empty or over 1024 bytes) or runs out of memory.
int bcrypt_pbkdf(std::span<const uint8_t> pass, std::span<const uint8_t> salt, std::span<uint8_t> key,
                 uint32_t rounds);

}  // namespace kivo
