#pragma once

namespace kivo {

// -S: signs the whole message, writing a detached signature file or, when
// `embedded`, a signed message.
void sign_message(const char* message_path, const char* seckey_path, const char* output_path, bool embedded);

}  // namespace kivo
