// Small secrets kept out of swap and out of core dumps: unlocked key
// records, derived keys, passphrases, ephemeral secret keys.
//
// The value lives in memory of its own from sodium_malloc: whole pages,
// locked in memory (a failure to lock is no error, as for sodium_mlock),
// excluded from core dumps and fenced by guard pages. It is wiped with
// sodium_memzero when it goes out of scope, on the failing paths as on the
// others, or earlier by wipe(). Large buffers are not locked: a message may
// be far more than the system lets a process lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include <sodium.h>

namespace kivo {

template <class T>
class locked {
    static_assert(std::is_trivially_copyable_v<T>);
    // sodium_malloc places a value at the end of its pages; a size rounded up
    // to the largest alignment keeps the value aligned.
    static constexpr size_t stored = (sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

public:
    // sodium_malloc needs the page size that sodium_init finds; a second
    // sodium_init only reports that the first has been made.
    locked() : value_(sodium_init() < 0 ? nullptr : static_cast<T*>(sodium_malloc(stored)))
    {
        if (!value_)
            throw std::bad_alloc();
        sodium_memzero(value_, sizeof(T));
    }
    ~locked()
    {
        sodium_memzero(value_, sizeof(T));
        sodium_free(value_);
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;

    T& get() { return *value_; }
    const T& get() const { return *value_; }
    T* operator->() { return value_; }
    const T* operator->() const { return value_; }
    std::span<uint8_t, sizeof(T)> bytes()
    {
        return std::span<uint8_t, sizeof(T)>(reinterpret_cast<uint8_t*>(value_), sizeof(T));
    }
    // Wipes the value now, once it has served; it is wiped again on release.
    void wipe() { sodium_memzero(value_, sizeof(T)); }

private:
    T* value_;
};

}  // namespace kivo
