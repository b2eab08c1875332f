// Passphrases and the protection of secret keys at rest.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/identity.hpp"
#include "keys/records.hpp"

namespace kivo {

// True when none of a run's `inputs` (its paths, nullptr for one not given)
// is standard input, by its name "-" or by what it is (standard input the
// same file as a named input). Only then may a passphrase be read from
// standard input, so that it never competes with a key, message or
// container there; derive_protection_key also passes standard input over
// when it is the same file as any input read by then. Otherwise the
// passphrase is asked on the terminal; without one, a regular file on
// standard input is not read for it and the passphrase is empty (anything
// else there, such as a pipe that the data has used up, the library reads).
bool stdin_is_free(std::initializer_list<const char*> inputs);

// Asks for a passphrase (on the terminal, or from standard input when
// `allow_stdin` and standard input is not a terminal) and derives the 32-byte
// protection key from it. With rounds 0 nobody is asked and the key is zero.
void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, bool allow_stdin, bool confirm,
                           std::span<uint8_t, 32> key);

// Seals the clear `sigkey` and `enckey` of a new record under a new
// passphrase (asked twice on a terminal); fills kdfrounds, salt, nonce, tag.
void seal_secret_key(seckey& key, uint32_t rounds);

// Reads the secret key file at `path` (nullptr: the default "seckey" in the
// key directory), asks for its passphrase and opens its private halves into
// `key`. The file's identity goes to `ident` unless it is nullptr. The
// caller wipes `key` when done.
void unlock_secret_key(const char* path, seckey& key, identity* ident, bool allow_stdin);

// unlock_secret_key in its two steps, for a caller that must judge what it
// is about to write by the file's identity before anyone is asked:
// read_secret_key reads the file and checks its kind, asking nothing;
// open_secret_key then asks for the passphrase and opens the private halves.
void read_secret_key(const char* path, seckey& key, identity& ident);
void open_secret_key(seckey& key, bool allow_stdin);

}  // namespace kivo
