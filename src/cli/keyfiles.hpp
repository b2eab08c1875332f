// Key files by path, for the command's runners of -G, -S, -V, -E and -D:
// each reads its file whole (or the keyring as it comes) and hands the
// bytes to the readers of memory. The command's own key files; the library
// never reads a file but through kivo_file_read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/identity.hpp"
#include "host/output_file.hpp"
#include "keys/keyring.hpp"
#include "keys/passphrase.hpp"
#include "keys/records.hpp"

namespace kivo {

// Reads the block in `path` ("-": standard input) into `record`, which must
// come out exactly full, and its identity into `ident`. The file is read as
// a key file (never overwritten by the run) and wiped when read, since it
// may hold a secret key.
void read_armored_block(const char* path, std::span<uint8_t> record, identity& ident);

// Writes one block to `out`, which it opens; committing it is the caller's.
// Its text is wiped on every way out, a failed write included: made of a
// secret key, it is as good as the key.
void write_armored_block(output_file& out, const char* label, std::span<const uint8_t> record, const char* ident);

// The keyring of one run: the key directory's "pubkeyring", loaded at most
// once, on the first lookup. A load that fails is not retried, and the keys
// read before the failure are not used.
class run_keyring {
public:
    // The keyring, loaded now unless it was; `ident` is the identity sought,
    // named in the report when the file cannot be opened ("unable to find a
    // pubkey for IDENT") and noted on the way for a quick lookup.
    const keyring& load(const char* ident);

private:
    std::optional<keyring> ring_;
    bool tried_ = false;
};

// With a path, reads the public key block there (its identity is not
// compared); without one, looks `ident` up in `ring`. Fingerprints are the
// caller's to compare. `out` is set only on success.
void find_public_key(const char* path, const char* ident, pubkey& out, run_keyring& ring);

// The same for a run that looks one key up.
void find_public_key(const char* path, const char* ident, pubkey& out);

// Reads the secret key file at `path` (nullptr: the default "seckey" in the
// key directory) and checks its kind, asking nothing.
void read_secret_key(const char* path, seckey& key, identity& ident);

// read_secret_key, then open_secret_key with `source`. The file's identity
// goes to `ident` unless it is nullptr. The caller wipes `key` when done.
void unlock_secret_key(const char* path, seckey& key, identity* ident, const passphrase_source& source);

}  // namespace kivo
