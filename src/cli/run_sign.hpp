// The command's -S: reads, checks and prompts in their order around the
// signing steps of sign/.
#pragma once

#include <string>

#include "keys/passphrase.hpp"

namespace kivo {

// What -S is given.
struct sign_options {
    const char* message_path = nullptr;  // -m; "-": standard input
    const char* seckey_path = nullptr;   // -s; nullptr: the default secret key file
    std::string sigfile_path;            // -x or the default name: the signature file, or with
                                         // `embedded` the signed message; "-": standard output
    bool embedded = false;               // -e
};

// -S: signs the whole message with the secret key, writing a detached
// signature file or, when `embedded`, a signed message. The identity written
// is the one stored with the secret key; its passphrase is asked of
// `passphrase`.
void sign_message(const sign_options& options, const passphrase_source& passphrase);

}  // namespace kivo
