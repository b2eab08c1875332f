#include "crypt/encrypt.hpp"

#include "base/failure.hpp"

namespace kivo {

void encrypt_message(const char*, const char*, const char* pubkey_path, const char* ident,
                     const char* seckey_path, bool, bool, uint32_t)
{
    if (seckey_path && !pubkey_path && !ident)
        usage("specify a pubkey or ident");
    fail("encryption is not built yet");
}

}  // namespace kivo
