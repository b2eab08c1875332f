// Buffers that hold secrets: wiped with sodium_memzero when they go out of
// scope, on the failing paths as on the others, or earlier by wipe(). Small
// secrets that must also stay out of swap and core dumps are locked<T>
// (base/locked.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include <sodium.h>

namespace kivo {

template <class T>
class wiped {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    wiped() { sodium_memzero(&value_, sizeof value_); }
    ~wiped() { sodium_memzero(&value_, sizeof value_); }
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;

    T& get() { return value_; }
    const T& get() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    std::span<uint8_t, sizeof(T)> bytes()
    {
        return std::span<uint8_t, sizeof(T)>(reinterpret_cast<uint8_t*>(&value_), sizeof(T));
    }
    // Wipes the value now, once it has served; it is wiped again on release.
    void wipe() { sodium_memzero(&value_, sizeof value_); }

private:
    T value_;
};

}  // namespace kivo
