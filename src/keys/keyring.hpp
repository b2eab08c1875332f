// Finding somebody's public key: in a named file, or by identity in the
// keyring file "pubkeyring" of the key directory.
#pragma once

#include "keys/records.hpp"

namespace kivo {

// With a path, reads the public key block there (its identity is not
// compared); without one, looks `ident` up in the keyring, which is loaded
// at most once per run. Fingerprints are the caller's to compare.
void find_public_key(const char* path, const char* ident, pubkey& out);

}  // namespace kivo
