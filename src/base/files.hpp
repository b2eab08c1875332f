// File access by the program's rules: "-" is standard input or output, a
// final symbolic link is never followed, a directory is never a file, an
// input is read whole (at most 2^30 bytes), an output is written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

#include "base/run_files.hpp"

namespace kivo {

constexpr size_t max_input = size_t{1} << 30;

// An owned file descriptor, closed when it goes out of scope.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd();
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// A malloc'd byte buffer holding an input followed by one zero byte. Freed
// when it goes out of scope; wiped first when the owner has asked for it.
class heap_buffer {
public:
    heap_buffer() = default;
    heap_buffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
    ~heap_buffer();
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
    // Wipe the first `length` bytes with sodium_memzero before freeing.
    void wipe_on_release(size_t length) { wipe_ = length; }
    // Gives up ownership without freeing.
    uint8_t* release()
    {
        uint8_t* data = data_;
        data_ = nullptr;
        size_ = wipe_ = 0;
        return data;
    }

private:
    void reset();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t wipe_ = 0;
};

// Asks for huge pages over a large buffer that is about to be filled.
void advise_huge_pages(void* data, size_t size);

unique_fd open_file(const char* path, int flags, mode_t mode);
// Reads an input whole and notes it among the run's inputs in its role.
heap_buffer read_all(const char* path, input_role role = input_role::data);
void write_all(int fd, const void* data, size_t length, const char* path);
inline void write_all(int fd, std::span<const uint8_t> data, const char* path)
{
    write_all(fd, data.data(), data.size(), path);
}
// Closes an output; a failing close (a delayed write error) is a failed write.
void close_output(unique_fd fd, const char* path);

// "$HOME/.kivo/name", once the key directory is there; a path that would
// not fit in 1024 bytes is refused.
std::string default_path(const char* name);
void make_key_directory();

}  // namespace kivo
