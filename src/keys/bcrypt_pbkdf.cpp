#include "keys/bcrypt_pbkdf.hpp"

namespace kivo {

int bcrypt_pbkdf(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>, uint32_t)
{
    return -1;  // not built yet
}

}  // namespace kivo
