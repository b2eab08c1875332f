#pragma once

#include <cstdint>

namespace kivo {

// -G: makes a key pair and writes the secret and public key files, into the
// key directory when neither path is given.
void generate_keys(const char* pubkey_path, const char* seckey_path, const char* ident, uint32_t rounds);

}  // namespace kivo
