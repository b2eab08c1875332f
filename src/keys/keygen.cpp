#include "keys/keygen.hpp"

#include "base/failure.hpp"

namespace kivo {

void generate_keys(const char* pubkey_path, const char* seckey_path, const char* ident, uint32_t rounds)
{
    (void)ident;
    (void)rounds;
    if ((pubkey_path == nullptr) != (seckey_path == nullptr))
        usage("must specify pubkey and seckey");
    fail("key generation is not built yet");
}

}  // namespace kivo
