#pragma once

namespace kivo {

// -S: signs the whole message with the secret key in seckey_path (absent:
// the default secret key file), writing a detached signature file or, when
// `embedded`, a signed message to output_path ("-": standard output). The
// identity written is the one stored with the secret key.
void sign_message(const char* message_path, const char* seckey_path, const char* output_path, bool embedded);

}  // namespace kivo
