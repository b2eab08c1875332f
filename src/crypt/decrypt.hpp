#pragma once

namespace kivo {

// -D: decrypts an encrypted message of any kind into the message path; the
// output is opened only once everything has authenticated.
void decrypt_message(const char* encrypted_path, const char* message_path, const char* pubkey_path,
                     const char* seckey_path);

}  // namespace kivo
