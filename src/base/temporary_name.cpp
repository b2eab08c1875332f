/*
 * Splits the directory off a path and draws random file names within it, without touching the file
 * system.
 */
#include "base/temporary_name.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace kivo {

std::string_view directory_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string temporary_name(std::string_view directory)
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<uint8_t, 8> random;
    randombytes_buf(random.data(), random.size());
    std::string name(directory);
    name += ".kivo-";
    // sizeof counts the closing zero, so 62 characters remain; 256 % 62 is 8, so A to H come
    // slightly more often.
    for (uint8_t r : random)
        name += letters[r % (sizeof letters - 1)];
    name += ".tmp";
    return name;
}

}  // namespace kivo
