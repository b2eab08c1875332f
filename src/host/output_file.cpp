#include "host/output_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "base/temporary_name.hpp"
#include "base/wiped.hpp"
#include "host/run_files.hpp"
#include "host/signals.hpp"

namespace kivo {

namespace {

// A name for a signal to remove (see signals.hpp), recorded in the section
// of signals held that made it.
int arm(const char* name, bool placed, dev_t dev, ino_t ino)
{
    return record_pending_name(name, placed, dev, ino);
}

void disarm(int& slot) { withdraw_pending_name(slot); }

output_policy policy_of(output_kind kind)
{
    return kind == output_kind::separate ? output_policy::never_an_input : output_policy::may_replace_data;
}

}  // namespace

output_file::output_file(const char* name, output_kind kind, mode_t mode) : path_(name), kind_(kind), mode_(mode)
{
    if (kind_ != output_kind::new_file)
        note_output(path(), policy_of(kind_));
}

output_file::~output_file()
{
    fd_ = unique_fd();
    if (temporary_.empty() && placed_slot_ < 0) {
        if (kind_ != output_kind::new_file)
            forget_output(path());
        return;
    }
    signals_held held;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        disarm(temporary_slot_);
    }
    struct stat st;
    if (placed_slot_ >= 0 && ::lstat(path(), &st) == 0 && st.st_dev == placed_dev_ && st.st_ino == placed_ino_)
        ::unlink(path());
    disarm(placed_slot_);
    if (kind_ != output_kind::new_file)
        forget_output(path());
}

void output_file::open()
{
    const int replace_flags = O_WRONLY | O_NOFOLLOW | O_CREAT | O_TRUNC;
    if (int out = standard_stream(path(), O_WRONLY); out >= 0) {
        // Standard output is written as it is. When it is a regular file
        // that the run read, the run is refused (it has been, as soon as
        // both were known, unless descriptor 1 changed meanwhile).
        struct stat st;
        if (kind_ != output_kind::new_file && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode))
            input_replaced_by(st, path(), policy_of(kind_));
        fd_ = open_file(path(), kind_ == output_kind::new_file ? O_WRONLY | O_CREAT | O_EXCL : replace_flags, mode_);
        return;
    }
    if (kind_ == output_kind::new_file) {
        create_temporary(mode_);
        return;
    }
    // The output is the entry itself: a final symbolic link is not followed
    // here, and the open below refuses it as before.
    struct stat st;
    if (::lstat(path(), &st) == 0 && S_ISREG(st.st_mode) && input_replaced_by(st, path(), policy_of(kind_))) {
        // The run's own input, whole in memory: written aside, so that a
        // failed or interrupted write leaves it as it was. The temporary
        // file may hold a plaintext, so it is the owner's alone until done.
        // Its permission bits, not set-user-ID or set-group-ID: the new
        // content is not the program those bits were given to.
        replaced_mode_ = st.st_mode & 0777;
        in_place_ = true;
        create_temporary(0600);
        return;
    }
    fd_ = open_file(path(), replace_flags, mode_);
}

void output_file::create_temporary(mode_t mode)
{
    std::string_view directory = directory_of(path());
    for (int attempt = 0;; ++attempt) {
        std::string name = temporary_name(directory);
        if (name.size() >= pending_name_room || std::strlen(path()) >= pending_name_room) {
            errno = ENAMETOOLONG;
            fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());
        }
        signals_held held;
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd == -1) {
            if (errno == EEXIST && attempt < 100)
                continue;  // somebody else's name: draw another
            fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());
        }
        fd_ = unique_fd(fd);
        temporary_ = std::move(name);
        temporary_slot_ = arm(temporary_.c_str(), false, 0, 0);
        return;
    }
}

void output_file::place()
{
    if (temporary_.empty())
        return;  // standard output, or placed already
    link_into_place();
    remove_temporary();
    sync_directory();
}

void output_file::link_into_place()
{
    struct stat st;
    if (::fstat(fd_.get(), &st) == -1 || ::fsync(fd_.get()) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    signals_held held;
    if (::link(temporary_.c_str(), path()) == 0) {
        placed_dev_ = st.st_dev;
        placed_ino_ = st.st_ino;
        placed_slot_ = arm(path(), true, placed_dev_, placed_ino_);
        close_output(std::move(fd_), path());
        return;
    }
    // The link is the exclusive create of the name, and fails as one would.
    if (errno != EPERM && errno != EOPNOTSUPP)
        fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());

    // No hard links here: the name is created exclusively and the
    // temporary file copied into it.
    unique_fd out(::open(path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (out.get() == -1)
        fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());
    if (::fstat(out.get(), &st) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    placed_dev_ = st.st_dev;
    placed_ino_ = st.st_ino;
    placed_slot_ = arm(path(), true, placed_dev_, placed_ino_);
    wiped<std::array<uint8_t, 4096>> piece;  // a secret key, perhaps
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_.get(), piece->data(), piece->size(), at);
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path());
        if (n == 0)
            break;
        write_all(out.get(), piece->data(), static_cast<size_t>(n), path());
        at += n;
    }
    if (::fsync(out.get()) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    close_output(std::move(out), path());
    close_output(std::move(fd_), path());
}

void output_file::remove_temporary()
{
    signals_held held;
    if (::unlink(temporary_.c_str()) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    disarm(temporary_slot_);
    temporary_.clear();
}

// The new name is on disk only once its directory is.
void output_file::sync_directory()
{
    std::string_view prefix = directory_of(path());
    const std::string directory = prefix.empty() ? std::string(".") : std::string(prefix);
    unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // EINVAL: a file system that cannot sync a directory has nothing to sync.
    if (fd.get() == -1 || (::fsync(fd.get()) == -1 && errno != EINVAL))
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
}

void output_file::commit()
{
    if (!in_place_) {
        place();
        if (fd_.get() >= 0)
            close_output(std::move(fd_), path());
        disarm(placed_slot_);
        return;
    }
    if (temporary_.empty())
        return;
    if (::fsync(fd_.get()) == -1 || ::fchmod(fd_.get(), replaced_mode_) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    close_output(std::move(fd_), path());
    {
        signals_held held;
        if (::rename(temporary_.c_str(), path()) == -1)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path());
        disarm(temporary_slot_);
        temporary_.clear();
    }
    sync_directory();
}

}  // namespace kivo
