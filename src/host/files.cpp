#include "host/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"

namespace kivo {

unique_fd::~unique_fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int standard_stream(const char* path, int flags)
{
    if (std::strcmp(path, "-") != 0)
        return -1;
    return (flags & O_WRONLY) ? STDOUT_FILENO : STDIN_FILENO;
}

unique_fd open_file(const char* path, int flags, mode_t mode)
{
    int fd;
    if (int stream = standard_stream(path, flags); stream >= 0) {
        fd = ::dup(stream);
        if (fd == -1)
            fail_sys(KIVO_E_SYSTEM, "dup failed");
    } else {
        fd = ::open(path, flags, mode);
        if (fd == -1)
            fail_sys(KIVO_E_SYSTEM, "can't open %s for %s", path, (flags & O_WRONLY) ? "writing" : "reading");
    }
    unique_fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) == -1 || S_ISDIR(st.st_mode))
        fail(KIVO_E_SYSTEM, "not a valid file: %s", path);
    return owned;
}

heap_buffer read_all(const char* path, secrecy kind, input_role role)
{
    unique_fd fd = open_file(path, O_RDONLY | O_NOFOLLOW, 0);

    size_t space = 65536;
    bool sized = false;  // a regular file: the buffer is filled whole
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        sized = true;
        note_input(st, path, role);
        if (static_cast<uint64_t>(st.st_size) > max_input)
            fail(KIVO_E_REFUSED, "msg too large in %s", path);
        space = static_cast<size_t>(st.st_size) + 1;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(space + 1));
    if (!data)
        fail_sys(KIVO_E_NOMEM, "malloc %zu", space + 1);
    heap_buffer buffer(data, 0, secrecy::secret);
    if (kind == secrecy::secret)
        advise_no_dump(data, space + 1);
    if (sized)
        prefault(data, space);

    // What has been read may be a secret (a key file, a message to encrypt):
    // a failing read wipes it, and a growing buffer moves by copy and wipe
    // rather than by realloc, which would free the old block as it is.
    size_t count = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), data + count, space);
        if (n == 0)
            break;
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "read from %s", path);  // EINTR included: nothing is retried
        count += static_cast<size_t>(n);
        space -= static_cast<size_t>(n);
        buffer.set_size(count);
        if (space == 0) {
            if (2 * count > max_input)
                fail(KIVO_E_REFUSED, "msg too large in %s", path);
            auto* grown = static_cast<uint8_t*>(std::malloc(2 * count + 1));
            if (!grown)
                fail(KIVO_E_NOMEM, "realloc");
            if (kind == secrecy::secret)
                advise_no_dump(grown, 2 * count + 1);
            std::memcpy(grown, data, count);
            buffer = heap_buffer(grown, count, secrecy::secret);  // wipes and frees the old block
            data = grown;
            space = count;
        }
    }
    data[count] = 0;
    buffer.release();  // the same memory, handed back with its length and kind
    return heap_buffer(data, count, kind);
}

void write_all(int fd, const void* data, size_t length, const char* path)
{
    // Large outputs go in pieces of at most 1 MiB: one write of hundreds of
    // MiB makes the kernel throttle the whole of it at once against its
    // dirty-page limits, and is measurably slower than a stream of pieces.
    constexpr size_t piece = size_t{1} << 20;
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length < piece ? length : piece);
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path);  // EINTR included
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void close_output(unique_fd fd, const char* path)
{
    if (::close(fd.release()) == -1 && errno != EINTR)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path);
}

namespace {

const char* home_directory()
{
    const char* home = std::getenv("HOME");
    if (!home)
        fail(KIVO_E_ARGUMENT, "can't find HOME");
    return home;
}

// Formats into a 1024-byte buffer; a HOME that does not fit is refused
// rather than truncated into some other path.
void format_path(char (&buffer)[1024], const char* home, const char* name)
{
    int n = name ? std::snprintf(buffer, sizeof buffer, "%s/.kivo/%s", home, name)
                 : std::snprintf(buffer, sizeof buffer, "%s/.kivo", home);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer)
        fail(KIVO_E_ARGUMENT, "HOME too long");
}

}  // namespace

std::string default_path(const char* name)
{
    const char* home = home_directory();
    char buffer[1024];
    format_path(buffer, home, nullptr);
    struct stat st;
    if (::stat(buffer, &st) == -1 || !S_ISDIR(st.st_mode))
        throw failure{failure_form::usage_error, KIVO_E_ARGUMENT, "Can't use default files without ~/.kivo", 0};
    format_path(buffer, home, name);
    return buffer;
}

void make_key_directory()
{
    char directory[1024];
    format_path(directory, home_directory(), nullptr);
    if (::mkdir(directory, 0700) == -1 && errno != EEXIST)
        fail_sys(KIVO_E_SYSTEM, "Unable to create ~/.kivo");
}

}  // namespace kivo
