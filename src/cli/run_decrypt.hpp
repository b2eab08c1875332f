// -D: the command's decryption, reading its files and asking its
// passphrases in the order it always has, over the steps of crypt/.
#pragma once

#include <string>

#include "keys/passphrase.hpp"

namespace kivo {

// What -D is given.
struct decrypt_options {
    std::string encfile_path;            // -x or the default name: the encrypted file; "-": standard input
    const char* message_path = nullptr;  // -m: where the decrypted message goes
    const char* pubkey_path = nullptr;   // -p; nullptr: the keyring entry of sender, or else of the
                                         // container's identity. Given, or sender given, the message must
                                         // be of a kind that authenticates its sender
    const char* sender = nullptr;        // -i: without -p, the keyring entry of the other party
    const char* seckey_path = nullptr;   // -s; nullptr: the default secret key file
};

// Decrypts an encrypted message of any kind into the message path; the
// output is opened only once everything has authenticated. Passphrases are
// asked of `passphrase`.
void decrypt_message(const decrypt_options& options, const passphrase_source& passphrase);

}  // namespace kivo
