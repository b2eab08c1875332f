#include "keys/protect.hpp"

#include "base/failure.hpp"

namespace kivo {

void derive_protection_key(std::span<const uint8_t, 16>, uint32_t, bool, bool, std::span<uint8_t, 32>)
{
    fail("passphrases are not built yet");
}

void seal_secret_key(seckey&, uint32_t)
{
    fail("secret key protection is not built yet");
}

void unlock_secret_key(const char*, seckey&, char (*)[64], bool)
{
    fail("secret key protection is not built yet");
}

}  // namespace kivo
