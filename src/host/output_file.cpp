#include "host/output_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/limits.h>

#include <sodium.h>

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

constexpr const char* access_acl = "system.posix_acl_access";

// The access ACL of a file as the system stores it, "" where it has none.
std::string access_acl_of(int fd, const char* path)
{
    std::string acl(XATTR_SIZE_MAX, '\0');
    ssize_t n = ::fgetxattr(fd, access_acl, acl.data(), acl.size());
    if (n == -1) {
        if (errno != ENODATA && errno != ENOTSUP)
            fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path);
        n = 0;
    }
    acl.resize(static_cast<size_t>(n));
    return acl;
}

// The permission bits of a file created at `path` with `mode`: the mode
// less the umask, or, where the directory has a default ACL, what that ACL
// gives the owner, the group class and others within the mode (the umask
// does not apply then). A new output's temporary file ends with these bits, so
// that the output is what a file created there directly would be; the
// default ACL's other entries it has taken already.
mode_t new_file_mode(const char* path, mode_t mode)
{
    std::string_view prefix = directory_of(path);
    const std::string directory = prefix.empty() ? std::string(".") : std::string(prefix);
    // As stored: a version (4 bytes, 2), then entries of a tag (2 bytes),
    // permissions (2) and an id (4), all little-endian.
    std::string acl(XATTR_SIZE_MAX, '\0');
    ssize_t n = ::getxattr(directory.c_str(), "system.posix_acl_default", acl.data(), acl.size());
    if (n == -1 && errno != ENODATA && errno != ENOTSUP)
        fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path);
    auto byte = [&](ssize_t at) { return static_cast<uint8_t>(acl[static_cast<size_t>(at)]); };
    if (n < 4 || byte(0) != 2) {
        mode_t umask = ::umask(0);
        ::umask(umask);
        return mode & ~umask & 0777;
    }
    enum : uint16_t { user_obj = 0x01, group_obj = 0x04, mask = 0x10, other = 0x20 };
    mode_t owner = 0, group = 0, others = 0;
    bool masked = false;
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
        uint16_t tag = static_cast<uint16_t>(byte(at) | byte(at + 1) << 8);
        mode_t perm = byte(at + 2) & 07;
        if (tag == user_obj)
            owner = perm;
        else if (tag == mask || (tag == group_obj && !masked))
            group = perm;
        else if (tag == other)
            others = perm;
        masked = masked || tag == mask;
    }
    return mode & (owner << 6 | group << 3 | others);
}

// Copies a file whole from its start: a key file where there are no hard
// links, an output onto a name that cannot be renamed over.
void copy_file(int from, int to, const char* path)
{
    wiped<std::array<uint8_t, 1 << 16>> piece;  // a secret key or a plaintext, perhaps
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, piece->data(), piece->size(), at);
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path);
        if (n == 0)
            break;
        write_all(to, piece->data(), static_cast<size_t>(n), path);
        at += n;
    }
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

// An output written directly: created or emptied.
constexpr int replace_flags = O_WRONLY | O_NOFOLLOW | O_CREAT | O_TRUNC;

void output_file::open()
{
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
        create_temporary(mode_, false);
        return;
    }
    // The output is the entry itself: a final symbolic link is not followed
    // here, and the open below refuses it as before.
    struct stat st;
    if (::lstat(path(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            open_replacement(input_replaced_by(st, path(), policy_of(kind_)) != nullptr);
            return;
        }
    } else if (errno == ENOENT) {
        // A new file: what it would have been, created here directly.
        final_mode_ = new_file_mode(path(), mode_);
        if (create_temporary(0600, true))
            return;
    }
    fd_ = open_file(path(), replace_flags, mode_);
}

void output_file::open_replacement(bool input)
{
    // Opened for writing, and written not at all: a file that the user may
    // not write is refused as it always was, before anything is made.
    unique_fd old = open_file(path(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat now;
    if (::fstat(old.get(), &now) == -1)
        fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());
    if (!input && (!S_ISREG(now.st_mode) || now.st_nlink > 1 || now.st_uid != ::geteuid())) {
        // A new inode would part the file from its other names, or give
        // it another owner: it is written in place, as it always was.
        old = unique_fd();
        fd_ = open_file(path(), replace_flags, mode_);
        return;
    }
    // The temporary file may hold a plaintext, so it is the owner's alone
    // until done. Then it takes the old file's permission bits, not
    // set-user-ID or set-group-ID (the new content is not the program those
    // bits were given to), its group and its access ACL.
    in_place_ = input;
    replacing_ = true;
    final_mode_ = now.st_mode & 0777;
    replaced_gid_ = now.st_gid;
    replaced_acl_ = access_acl_of(old.get(), path());
    old = unique_fd();
    if (create_temporary(0600, !input))
        return;
    replacing_ = false;
    fd_ = open_file(path(), replace_flags, mode_);
}

// False where the directory takes no new file (EACCES, EPERM, EROFS) and the
// caller may write the output in place instead; any other failure, a full
// disk or quota among them, fails the run.
bool output_file::create_temporary(mode_t mode, bool may_write_in_place)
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
            if (may_write_in_place && (errno == EACCES || errno == EPERM || errno == EROFS))
                return false;
            fail_sys(KIVO_E_SYSTEM, "can't open %s for writing", path());
        }
        fd_ = unique_fd(fd);
        temporary_ = std::move(name);
        temporary_slot_ = arm(temporary_.c_str(), false, 0, 0);
        return true;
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
    if (::fstat(out.get(), &st) == -1) {
        // Not yet known by its identity, so not yet among the names to
        // remove: the name just made goes now.
        int error = errno;
        ::unlink(path());
        errno = error;
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    }
    placed_dev_ = st.st_dev;
    placed_ino_ = st.st_ino;
    placed_slot_ = arm(path(), true, placed_dev_, placed_ino_);
    copy_file(fd_.get(), out.get(), path());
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
    if (temporary_.empty() || kind_ == output_kind::new_file) {
        place();
        if (fd_.get() >= 0)
            close_output(std::move(fd_), path());
        disarm(placed_slot_);
        return;
    }
    // The access first, then the sync, so that both are on disk before the
    // name is. An input of the run is synced, file and directory, because
    // the rename is the moment it is gone: after a power cut its name holds
    // the old file or the whole new one. Other outputs are not: a sync of a
    // 256 MiB plaintext made its decryption 1.26 times as long (medians of
    // alternating runs to a new file: 0.726 s against 0.573 s, which is
    // what writing it directly takes), and a program that writes a file
    // directly leaves no more after a power cut than this one does.
    set_access();
    if (in_place_ && ::fsync(fd_.get()) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    close_output(std::move(fd_), path());
    rename_into_place();
    if (in_place_)
        sync_directory();
}

void output_file::rename_into_place()
{
    {
        signals_held held;
        if (::rename(temporary_.c_str(), path()) == 0) {
            disarm(temporary_slot_);
            temporary_.clear();
            return;
        }
    }
    // A file mounted over its name (a bind mount) cannot be renamed over:
    // unless it is an input of the run, it is written in place instead,
    // from the temporary file, as it was before the temporary file.
    if (errno != EBUSY || in_place_)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    unique_fd from(::open(temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    unique_fd to = open_file(path(), replace_flags | O_CLOEXEC, mode_);
    copy_file(from.get(), to.get(), path());
    close_output(std::move(to), path());
    remove_temporary();
}

// The temporary file takes the access of what it becomes: the bits of a new
// file, or the group, permission bits and access ACL of the file it
// replaces, in that order (a change of group by its owner may clear bits
// that the mode then sets, and the ACL sets the mode's group bits as its
// mask). Where the group or the ACL cannot be passed on, the file keeps only
// its owner's bits: other people get no access that they did not have.
void output_file::set_access()
{
    const int fd = fd_.get();
    if (!replacing_) {
        if (::fchmod(fd, final_mode_) == -1)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path());
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    // Cannot be passed on (a group the user is not in, a file system without
    // ACLs), or fails the run.
    auto passed_on = [&](int result) {
        if (result == 0)
            return true;
        if (errno != EPERM && errno != ENOTSUP && errno != EINVAL)
            fail_sys(KIVO_E_SYSTEM, "write to %s", path());
        return false;
    };
    // An access ACL that the temporary file took from the directory's
    // default ACL goes while the file is still its owner's alone; an old
    // file's own ACL takes its place below.
    bool whole = true;
    int removed = ::fremovexattr(fd, access_acl);
    if (removed == -1 && errno != ENODATA && errno != ENOTSUP)
        whole = passed_on(removed);
    if (whole && st.st_gid != replaced_gid_)
        whole = passed_on(::fchown(fd, static_cast<uid_t>(-1), replaced_gid_));
    if (::fchmod(fd, whole ? final_mode_ : final_mode_ & 0700) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
    if (whole && !replaced_acl_.empty() &&
        !passed_on(::fsetxattr(fd, access_acl, replaced_acl_.data(), replaced_acl_.size(), 0)) &&
        ::fchmod(fd, final_mode_ & 0700) == -1)
        fail_sys(KIVO_E_SYSTEM, "write to %s", path());
}

}  // namespace kivo
