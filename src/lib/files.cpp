// The C face's two file helpers, the one place where the library touches a
// file: a whole-file read with the command's limits, and a whole-or-nothing
// write. The command has its own (host/files, host/output_file), which
// track the run's inputs and remove a temporary file when a signal ends
// the run; the library keeps no such state and touches no signal, so these
// are written without them and share only the pure pieces.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo.h"
#include "base/failure.hpp"
#include "base/heap_buffer.hpp"
#include "base/limits.hpp"
#include "base/temporary_name.hpp"
#include "lib/face.hpp"

namespace kivo {
namespace {

// A descriptor closed when it goes out of scope.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The program around the library may have signal handlers of its own that
// interrupt a call: unlike the command, which installs its own, the library
// retries an interrupted open (of a FIFO, say), read or write rather than
// fail on it.
int open_again(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd == -1 && errno == EINTR);
    return fd;
}

heap_buffer read_whole(const char* path)
{
    descriptor fd(open_again(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() == -1)
        fail_sys(KIVO_E_SYSTEM, "can't open %s for %s", path, "reading");  // the command's report
    struct stat st;
    if (::fstat(fd.get(), &st) == -1 || S_ISDIR(st.st_mode))
        fail(KIVO_E_SYSTEM, "not a valid file: %s", path);

    // The command's limits: a regular file of at most max_input bytes is
    // read into a buffer of its size; anything else grows by doubling and
    // is refused once it would fill max_input bytes (host/files.cpp).
    size_t space = 65536;
    bool sized = false;
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > max_input)
            fail(KIVO_E_REFUSED, "msg too large in %s", path);
        sized = true;
        space = static_cast<size_t>(st.st_size) + 1;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(space + 1));
    if (!data)
        fail_sys(KIVO_E_NOMEM, "malloc %zu", space + 1);
    // A file read may be a secret key or a plaintext: wiped when a failure
    // drops it, and moved by copy and wipe when it grows.
    heap_buffer buffer(data, 0, secrecy::secret);
    advise_no_dump(data, space + 1);
    if (sized)
        prefault(data, space);

    size_t count = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), data + count, space);
        if (n == 0)
            break;
        if (n == -1) {
            if (errno == EINTR)
                continue;
            fail_sys(KIVO_E_SYSTEM, "read from %s", path);
        }
        count += static_cast<size_t>(n);
        space -= static_cast<size_t>(n);
        buffer.set_size(count);
        if (space == 0) {
            if (2 * count > max_input)
                fail(KIVO_E_REFUSED, "msg too large in %s", path);
            auto* grown = static_cast<uint8_t*>(std::malloc(2 * count + 1));
            if (!grown)
                fail(KIVO_E_NOMEM, "realloc");
            advise_no_dump(grown, 2 * count + 1);
            std::memcpy(grown, data, count);
            buffer = heap_buffer(grown, count, secrecy::secret);  // wipes and frees the old block
            data = grown;
            space = count;
        }
    }
    data[count] = 0;
    return buffer;
}

void write_whole(int fd, const uint8_t* data, size_t length, const char* path)
{
    constexpr size_t piece = size_t{1} << 20;  // as host/files.cpp's write_all, and for its reason
    while (length > 0) {
        ssize_t n = ::write(fd, data, length < piece ? length : piece);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            fail_sys(KIVO_E_SYSTEM, "write to %s", path);
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// A temporary file that is removed unless it has been renamed into place.
class temporary_file {
public:
    explicit temporary_file(std::string name) : name_(std::move(name)) {}
    ~temporary_file()
    {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    const char* name() const { return name_.c_str(); }
    void placed() { name_.clear(); }

private:
    std::string name_;
};

void write_replacing(const char* path, const uint8_t* data, size_t len, unsigned mode)
{
    // The name is refused, before anything is created, when it stands for a
    // symbolic link or a directory, as an open without following a link
    // would refuse it. (The rename below would replace a link itself rather
    // than follow it, whatever appears there meanwhile.)
    struct stat st;
    if (::lstat(path, &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
        fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path);
    }

    const std::string_view directory = directory_of(path);
    // Made before anything is created: once the file is in place, only the
    // directory's sync can fail.
    const std::string folder = directory.empty() ? std::string(".") : std::string(directory);
    int fd = -1;
    std::string name;
    for (int attempt = 0; fd == -1; ++attempt) {
        name = temporary_name(directory);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd == -1 && !(errno == EEXIST && attempt < 100) && errno != EINTR)
            fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path);
    }
    descriptor out(fd);
    temporary_file temporary(std::move(name));

    write_whole(out.get(), data, len, path);
    if (::fsync(out.get()) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path);
    // A failing close is a delayed write error; an interrupted one has
    // closed the descriptor all the same.
    if (::close(out.release()) == -1 && errno != EINTR)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path);
    if (::rename(temporary.name(), path) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path);
    temporary.placed();

    // The new name is on disk only once its directory is. EINVAL: a file
    // system that cannot sync a directory has nothing to sync.
    descriptor dir(open_again(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() == -1 || (::fsync(dir.get()) == -1 && errno != EINVAL))
        fail_sys(KIVO_E_SYSTEM, "write to %s", path);
}

}  // namespace
}  // namespace kivo

using namespace kivo;

extern "C" kivo_status kivo_file_read(const char* path, kivo_buf* out, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!path || !out)
            face::bad_argument("kivo_file_read: path and out must not be NULL");
        face::give(out, read_whole(path));
    });
}

extern "C" kivo_status kivo_file_write(const char* path, const uint8_t* data, size_t len, unsigned mode,
                                       kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!path)
            face::bad_argument("kivo_file_write: path must not be NULL");
        if (!data && len)
            face::bad_argument("kivo_file_write: data is NULL with a length other than 0");
        if (mode & ~0777u)
            face::bad_argument("kivo_file_write: mode has bits beyond 0777");
        write_replacing(path, data, len, mode);
    });
}
