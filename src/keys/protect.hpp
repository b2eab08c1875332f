// Passphrases and the protection of secret keys at rest.
#pragma once

#include <cstdint>
#include <span>

#include "base/identity.hpp"
#include "keys/passphrase.hpp"
#include "keys/records.hpp"

namespace kivo {

// Seals the clear `sigkey` and `enckey` of a new record under a new
// passphrase asked of `source` (none with rounds 0); fills kdfrounds, salt,
// nonce, tag.
void seal_secret_key(seckey& key, uint32_t rounds, const passphrase_source& source);

// Reads the secret key file at `path` (nullptr: the default "seckey" in the
// key directory), asks `source` for its passphrase and opens its private
// halves into `key`. The file's identity goes to `ident` unless it is nullptr. The
// caller wipes `key` when done.
void unlock_secret_key(const char* path, seckey& key, identity* ident, const passphrase_source& source);

// unlock_secret_key in its two steps, for a caller that must judge what it
// is about to write by the file's identity before anyone is asked:
// read_secret_key reads the file and checks its kind, asking nothing;
// open_secret_key then asks for the passphrase and opens the private halves.
void read_secret_key(const char* path, seckey& key, identity& ident);
void open_secret_key(seckey& key, const passphrase_source& source);

}  // namespace kivo
