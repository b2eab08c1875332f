#pragma once

namespace kivo {

// -V: verifies a detached signature (message_path given) or a signed
// message (message_path absent, sig_path names the signed message), with the
// public key in pubkey_path or, when it is absent, the keyring entry of the
// signer's identity. Prints "Signature Verified" unless quiet; every refusal
// is a thrown failure.
void verify_message(const char* message_path, const char* sig_path, const char* pubkey_path, bool quiet);

}  // namespace kivo
