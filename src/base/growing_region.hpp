// Memory for an array that grows by doubling to a size known only roughly
// in advance, such as the keyring's entries.
//
// A small array lives on the heap. A large one moves once to a reservation
// of address space of its own, aligned for 2 MiB pages: it then grows in
// place (no copy, no move), and a million keyring entries take a hundred or
// so page faults instead of tens of thousands. Only what the array's
// capacity covers is made writable.
#pragma once

#include <cstddef>

namespace kivo {

class growing_region {
public:
    growing_region() = default;
    growing_region(growing_region&& other) noexcept { swap(other); }
    growing_region& operator=(growing_region&& other) noexcept
    {
        growing_region gone(static_cast<growing_region&&>(*this));
        swap(other);
        return *this;
    }
    growing_region(const growing_region&) = delete;
    growing_region& operator=(const growing_region&) = delete;
    ~growing_region();

    void* data() const { return data_; }

    // Makes the first `size` bytes usable, keeping the first `used` of them;
    // `expected` is the most the array is likely ever to take, the size of a
    // reservation when one is made. Failures report `what`.
    void grow(size_t size, size_t used, size_t expected, const char* what);

    // Called before bytes up to `used` are written: in a reservation, asks
    // for the pages ahead of them in one call.
    void prepare(size_t used);

private:
    void move_to_reservation(size_t size, size_t used, const char* what);
    void swap(growing_region& other) noexcept;

    void* data_ = nullptr;
    size_t prefaulted_ = 0;    // bytes from data_ known to be in memory
    void* mapping_ = nullptr;  // the reservation, once the array lives there
    size_t mapping_size_ = 0;
    size_t reserved_ = 0;      // bytes the reservation can hold, from data_
    size_t writable_ = 0;      // bytes of it made writable, from data_
};

}  // namespace kivo
