// Finding somebody's public key: in a named file, or by identity in the
// keyring file "pubkeyring" of the key directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/identity.hpp"
#include "keys/records.hpp"

namespace kivo {

// With a path, reads the public key block there (its identity is not
// compared); without one, looks `ident` up in the keyring, which is loaded
// at most once per run. Fingerprints are the caller's to compare.
void find_public_key(const char* path, const char* ident, pubkey& out);

// Parses the keyring into memory and returns the position of the first
// entry for `ident`, or -1; `ident` is also named in the report when the
// keyring cannot be opened. Sets the loaded state first, so a run parses the
// file once at most, even when parsing fails.
int32_t load_keyring(const char* ident);

// One key of the keyring as held in memory: 140 bytes.
struct keyring_entry {
    identity ident;
    pubkey key;
};
static_assert(sizeof(keyring_entry) == 140 && offsetof(keyring_entry, key) == 64);

// At most this many keys are loaded; one more block is refused.
constexpr int32_t keyring_limit = 1'000'001;

namespace detail {
// Forgets the loaded keyring, so that the next lookup loads it again. The
// program itself never needs this; it lets one process test many keyrings.
void reset_keyring();
}  // namespace detail

}  // namespace kivo
