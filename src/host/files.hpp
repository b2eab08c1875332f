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
// The largest output that reads back in every way an input is read: a
// regular file, named or on standard input, may hold max_input bytes, but
// from a pipe, FIFO, terminal or device read_all refuses the input that
// fills max_input bytes. Writers of containers and signed messages refuse a
// message whose output would be larger.
constexpr size_t max_output = max_input - 1;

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

unique_fd open_file(const char* path, int flags, mode_t mode);
// Reads an input whole and notes it among the run's inputs in its role; the
// buffer is secret or not as `kind` says. What has been read is wiped
// whatever `kind` is when the read fails, and when the buffer grows.
heap_buffer read_all(const char* path, secrecy kind, input_role role = input_role::data);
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
