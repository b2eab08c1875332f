#pragma once

#include <cstdint>

namespace kivo {

// -E: encrypts the message under a passphrase, or to a recipient's public
// key with the ephemeral-key scheme (or the static-key scheme with -1).
void encrypt_message(const char* message_path, const char* output_path, const char* pubkey_path,
                     const char* ident, const char* seckey_path, bool static_key, bool binary,
                     uint32_t rounds);

}  // namespace kivo
