// The command's -V: reads in their order around the verification steps of
// sign/, and the line that says a signature verified.
#pragma once

#include <string>

namespace kivo {

// What -V is given.
struct verify_options {
    const char* message_path = nullptr;  // -m; nullptr: sigfile_path names a signed message
    std::string sigfile_path;            // -x or the default name: the detached signature, or
                                         // without a message the signed message
    const char* pubkey_path = nullptr;   // -p; nullptr: the keyring entry of signer, or else of the
                                         // identity the signature carries
    const char* signer = nullptr;        // -i: without -p, the keyring entry that must have signed
    bool quiet = false;                  // -q
};

// -V: verifies a detached signature or a signed message. Prints "Signature
// Verified" unless quiet; every refusal is a thrown failure.
void verify_message(const verify_options& options);

}  // namespace kivo
