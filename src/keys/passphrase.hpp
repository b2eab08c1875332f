// Passphrases: asked of the caller's callback, never of a terminal, and
// turned into the 32-byte key that protects a secret key or a passphrase
// message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo.h"
#include "base/locked.hpp"

namespace kivo {

// Where a passphrase comes from: the caller's callback and its context. The
// command's own (terminal, standard input, confirmation) lives on its side.
struct passphrase_source {
    kivo_passphrase_fn fn = nullptr;
    void* ctx = nullptr;
};

// A passphrase as the callback fills it: at most 1023 bytes and room for a
// terminating zero. The whole 1024 bytes are locked and wiped when it goes
// out of scope, whichever way that is.
using passphrase_buffer = locked<std::array<char, 1024>>;

// Asks `source` once, for `purpose` (KIVO_PASSPHRASE_UNLOCK or
// KIVO_PASSPHRASE_NEW), and leaves the passphrase in `buffer[0..length)`,
// zero-terminated.
//  - No callback, or one that sets a length beyond the buffer: KIVO_E_ARGUMENT.
//  - A callback that declines: KIVO_E_CANCELED, "passphrase declined"; the
//    callback keeps its own cause for its caller.
//  - UNLOCK takes the bytes as the command takes a line it has read: up to
//    the first zero byte, carriage return or line feed, at most 1023.
//  - NEW is used byte for byte, so it is refused (KIVO_E_REFUSED), never
//    cut, where no reader could type it back: a zero byte, a carriage return
//    or a line feed in it, more than 1023 bytes.
//  - Either way an empty passphrase is refused: "please provide a password".
void ask_passphrase(const passphrase_source& source, int purpose, passphrase_buffer& buffer, size_t& length);

// The protection key from the passphrase's bytes: bcrypt_pbkdf with `rounds`
// over `salt`. With rounds 0 (made without a passphrase) the key is zero.
void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, std::span<const uint8_t> passphrase,
                           std::span<uint8_t, 32> key);

// The same, the passphrase asked of `source` for `purpose`; with rounds 0
// nobody is asked and the key is zero. The passphrase is wiped before this
// returns.
void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, const passphrase_source& source,
                           int purpose, std::span<uint8_t, 32> key);

}  // namespace kivo
