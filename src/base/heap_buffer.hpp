// Memory for whole inputs and outputs: a malloc'd buffer that is wiped
// before it goes back when it may hold a secret, and the hints that large
// buffers give the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo {

// Whether a buffer may come to hold a secret or a plaintext, and so must be
// wiped before its memory goes back. Every buffer that holds an input says
// which when it is made: there is no default to forget.
enum class secrecy { none, secret };

// A malloc'd byte buffer holding an input followed by one zero byte. Freed
// when it goes out of scope, and wiped first when it is secret.
class heap_buffer {
public:
    heap_buffer() = default;
    heap_buffer(uint8_t* data, size_t size, secrecy kind) : data_(data), size_(size), kind_(kind) {}
    ~heap_buffer() { wipe(); }
    heap_buffer(heap_buffer&& other) noexcept;
    heap_buffer& operator=(heap_buffer&& other) noexcept;
    heap_buffer(const heap_buffer&) = delete;
    heap_buffer& operator=(const heap_buffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // The input as zero-terminated text (it ends at its first zero byte).
    const char* text() const { return reinterpret_cast<const char*>(data_); }
    std::span<uint8_t> span() { return {data_, size_}; }
    // The bytes in use, from the start: the ones a secret buffer wipes.
    void set_size(size_t size) { size_ = size; }
    // Lets the buffer go now, wiped first when it is secret: the way to end
    // a buffer's life early, as going out of scope does.
    void wipe();
    // Lets a secret buffer go unwiped: only for one that has been found to
    // hold nothing secret after all.
    void free_unwiped()
    {
        kind_ = secrecy::none;
        wipe();
    }
    // Gives up ownership without freeing or wiping.
    uint8_t* release()
    {
        uint8_t* data = data_;
        data_ = nullptr;
        size_ = 0;
        return data;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    secrecy kind_ = secrecy::none;
};

// Asks for huge pages over a mapping of the caller's own that is about to be
// filled. Buffers from malloc never ask (read_all says why).
void advise_huge_pages(void* data, size_t size);

// Leaves a buffer that will hold a secret or a plaintext out of core dumps:
// every page it touches, so also whatever shares its first and last page,
// which harms nothing. Large buffers are not locked in memory: a message may
// be far more than the system lets a process lock.
void advise_no_dump(void* data, size_t size);

// Takes the pages of a large buffer that is about to be filled whole.
void prefault(void* data, size_t size);

}  // namespace kivo
