#include "keys/keyring.hpp"

#include "base/failure.hpp"

namespace kivo {

void find_public_key(const char*, const char*, pubkey&)
{
    fail("public key lookup is not built yet");
}

}  // namespace kivo
