// -G: a new key pair, written to its two key files.
#pragma once

#include <cstdint>

#include "keys/passphrase.hpp"

namespace kivo {

// What -G is given. An absent path or identity is nullptr.
struct generate_options {
    const char* pubkey_path = nullptr;  // -p; with seckey_path absent too: the key directory's "pubkey"
    const char* seckey_path = nullptr;  // -s; with pubkey_path absent too: the key directory's "seckey"
    const char* ident = nullptr;        // -i; absent: $USER, or "unknown"
    uint32_t rounds = 42;               // bcrypt rounds; 0 (-n): no passphrase
};

// Makes a key pair and writes the secret and public key files, into the
// key directory when neither path is given. The new passphrase is asked of
// `passphrase`.
void generate_keys(const generate_options& options, const passphrase_source& passphrase);

}  // namespace kivo
