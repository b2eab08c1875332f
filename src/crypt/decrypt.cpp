#include "crypt/decrypt.hpp"

#include "base/failure.hpp"

namespace kivo {

void decrypt_message(const char*, const char*, const char*, const char*)
{
    fail("decryption is not built yet");
}

}  // namespace kivo
