// Buffers that hold secrets: wiped with sodium_memzero when they go out of
// scope, on the failing paths as on the others, or earlier by wipe().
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

// Keeps a secret's memory out of swap for as long as the lock lives. A
// failure to lock is no error; sodium_munlock wipes the memory whether it
// was locked or not, when the lock ends or earlier by wipe().
class memory_lock {
public:
    memory_lock(void* p, size_t n) : p_(p), n_(n) { (void)sodium_mlock(p_, n_); }
    ~memory_lock() { wipe(); }
    memory_lock(const memory_lock&) = delete;
    memory_lock& operator=(const memory_lock&) = delete;
    void wipe()
    {
        if (p_)
            sodium_munlock(p_, n_);
        p_ = nullptr;
    }

private:
    void* p_;
    size_t n_;
};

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

}  // namespace kivo
