// File access by the program's rules: "-" is standard input or output, a
// final symbolic link is never followed, a directory is never a file, an
// input is read whole (at most 2^30 bytes), an output is written whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

#include "base/heap_buffer.hpp"
#include "base/limits.hpp"
#include "host/run_files.hpp"

namespace kivo {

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

// "-" names standard input, and standard output where `flags` open for
// writing: the one place that says so, for every open of the program. The
// descriptor that `path` stands for, or -1 when it names a file.
int standard_stream(const char* path, int flags);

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
