// A new key pair, made in memory: the texts of its public and secret key
// files.
#pragma once

#include <cstdint>

#include "base/heap_buffer.hpp"
#include "keys/passphrase.hpp"

namespace kivo {

// The identity rules of a new key pair: one that every reader reads back as
// itself and that no report has to escape. Fails with KIVO_E_ARGUMENT and
// the command's report otherwise.
void check_ident(const char* ident);

// The two files of a new key pair.
struct key_pair_text {
    heap_buffer pubkey_text;  // the public key file
    heap_buffer seckey_text;  // the secret key file: secret, wiped when it goes
};

// Makes a key pair filed under `ident` (checked by check_ident beforehand),
// its secret key sealed under a new passphrase asked of `source`, or under
// none with rounds 0 (nobody is asked).
key_pair_text generate_key_pair(const char* ident, uint32_t rounds, const passphrase_source& source);

}  // namespace kivo
