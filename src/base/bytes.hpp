// Records seen as their bytes, and the big-endian numbers that the formats
// store in them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kivo {

// Any record viewed as its bytes.
template <class T>
std::span<uint8_t, sizeof(T)> bytes_of(T& record)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return std::span<uint8_t, sizeof(T)>(reinterpret_cast<uint8_t*>(&record), sizeof(T));
}
template <class T>
std::span<const uint8_t, sizeof(T)> bytes_of(const T& record)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return std::span<const uint8_t, sizeof(T)>(reinterpret_cast<const uint8_t*>(&record), sizeof(T));
}

// Big-endian numbers at any address: one swap and one unaligned copy each.
inline void store_be16(uint8_t* o, uint16_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap16(v);
    std::memcpy(o, &v, sizeof v);
}
inline void store_be32(uint8_t* o, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(o, &v, sizeof v);
}
inline void store_be64(uint8_t* o, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    std::memcpy(o, &v, sizeof v);
}
inline uint32_t load_be32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

// The same for a record's 4-byte field.
inline void store_be32(std::array<uint8_t, 4>& field, uint32_t v) { store_be32(field.data(), v); }
inline uint32_t load_be32(const std::array<uint8_t, 4>& field) { return load_be32(field.data()); }

}  // namespace kivo
