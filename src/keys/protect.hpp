// Secret keys: read from their text, sealed at rest under a passphrase, and
// opened with one asked of a passphrase_source.
#pragma once

#include <cstdint>
#include <span>

#include "base/identity.hpp"
#include "keys/passphrase.hpp"
#include "keys/records.hpp"

namespace kivo {

// Reads a secret key file's text (the rules of parse_armored_block) into
// `key`, its private halves still sealed, and its identity into `ident`;
// then checks its kind ("unsupported KDF"). Nobody is asked anything: a
// foreign or damaged file fails before any prompt. The caller wipes `key`.
void parse_secret_key(std::span<const uint8_t> text, const char* name, seckey& key, identity& ident);

// True when the record's private halves are sealed under a passphrase; a
// record made without one (kdfrounds 0) opens under the zero key, and
// open_secret_key asks nobody for it.
bool sealed(const seckey& key);

// Opens the private halves of `key` in place, with the passphrase asked of
// `source` (purpose KIVO_PASSPHRASE_UNLOCK) when the key is sealed under
// one. A passphrase that does not open it fails with "sym decryption
// failed" and leaves `key` exactly as it was, still sealed.
void open_secret_key(seckey& key, const passphrase_source& source);

// Seals the clear `sigkey` and `enckey` of a new record under a new
// passphrase asked of `source` (purpose KIVO_PASSPHRASE_NEW; nobody is asked
// with rounds 0); fills kdfrounds, salt, nonce, tag.
void seal_secret_key(seckey& key, uint32_t rounds, const passphrase_source& source);

}  // namespace kivo
