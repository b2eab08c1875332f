// -E: the command's encryption, reading its files and asking its
// passphrases in the order it always has, over the steps of crypt/.
#pragma once

#include <cstdint>
#include <string>

#include "keys/passphrase.hpp"

namespace kivo {

// What -E is given.
struct encrypt_options {
    const char* message_path = nullptr;  // -m; "-": standard input
    std::string encfile_path;            // -x or the default name: the encrypted file
    const char* pubkey_path = nullptr;   // -p: the recipient's public key file
    const char* ident = nullptr;         // -i: the recipient's keyring entry
    const char* seckey_path = nullptr;   // -s; nullptr: the default secret key file
    bool static_key = false;             // -1: the static-key scheme
    bool binary = false;                 // -b: the binary container
    uint32_t rounds = 42;                // bcrypt rounds of a passphrase; 0 (-n): none asked
};

// Encrypts the message under a passphrase when neither a public key nor an
// identity is given, otherwise to the recipient's public key with the
// ephemeral-key scheme (or the static-key scheme with -1). Passphrases are
// asked of `passphrase`.
void encrypt_message(const encrypt_options& options, const passphrase_source& passphrase);

}  // namespace kivo
