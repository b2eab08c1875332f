#include "base/output_file.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/run_files.hpp"
#include "base/wiped.hpp"

namespace kivo {

namespace {

// Names that a signal must not leave behind: temporary files being written,
// and new files placed but not committed. The handler reads nothing else;
// each entry is filled before it is armed and disarmed before it changes.
struct pending_name {
    volatile sig_atomic_t armed;
    bool placed;  // removed only while the name is still the file placed
    dev_t dev;
    ino_t ino;
    char name[PATH_MAX + 32];
};

// At most two outputs are open at once (key generation's pair), each with a
// temporary file and, in the fallback without hard links, its new name.
std::array<pending_name, 4> pending;

// SIGABRT too: libsodium aborts the run where it can draw no random bytes,
// which may be after the secret key file is placed (the public key's
// temporary name is drawn then), and a pair is still left whole or not at all.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

extern "C" void remove_pending_names(int sig)
{
    int saved = errno;
    for (auto& p : pending) {
        if (!p.armed)
            continue;
        struct stat st;
        if (!p.placed || (::lstat(p.name, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino))
            ::unlink(p.name);
    }
    errno = saved;
    ::raise(sig);  // the default action, put back by SA_RESETHAND, ends the run
}

void install_cleanup_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action{};
    action.sa_handler = remove_pending_names;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : cleanup_signals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : cleanup_signals) {
        // A signal that kivo was started to ignore stays ignored.
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

// Holds off the cleanup signals while a name is created, renamed or linked
// and its entry updated, so that no signal falls between the two.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleanup_signals)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t old_;
};

int arm(const char* name, bool placed, dev_t dev, ino_t ino)
{
    install_cleanup_handlers();
    for (size_t i = 0; i < pending.size(); ++i) {
        pending_name& p = pending[i];
        if (p.armed)
            continue;
        std::strcpy(p.name, name);  // fits: checked when the name was made
        p.placed = placed;
        p.dev = dev;
        p.ino = ino;
        p.armed = 1;
        return static_cast<int>(i);
    }
    return -1;  // cannot happen: there are more entries than names at once
}

void disarm(int& slot)
{
    if (slot >= 0)
        pending[static_cast<size_t>(slot)].armed = 0;
    slot = -1;
}

// The output's directory as a prefix of its path: "" or ending in "/".
std::string_view directory_of(const char* path)
{
    std::string_view p(path);
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
}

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
    if (std::strcmp(path(), "-") == 0) {
        // Standard output is written as it is. When it is a regular file
        // that the run read, the run is refused (it has been, as soon as
        // both were known, unless descriptor 1 changed meanwhile).
        struct stat st;
        if (kind_ != output_kind::new_file && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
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
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string_view directory = directory_of(path());
    for (int attempt = 0;; ++attempt) {
        std::array<uint8_t, 8> random;
        randombytes_buf(random.data(), random.size());
        std::string name(directory);
        name += ".kivo-";
        for (uint8_t r : random)
            name += letters[r % (sizeof letters - 1)];
        name += ".tmp";
        if (name.size() >= sizeof pending[0].name || std::strlen(path()) >= sizeof pending[0].name) {
            errno = ENAMETOOLONG;
            fail_sys("can't open %s for writing", path());
        }
        signals_held held;
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd == -1) {
            if (errno == EEXIST && attempt < 100)
                continue;  // somebody else's name: draw another
            fail_sys("can't open %s for writing", path());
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
        fail_sys("write to %s", path());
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
        fail_sys("can't open %s for writing", path());

    // No hard links here: the name is created exclusively and the
    // temporary file copied into it.
    unique_fd out(::open(path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (out.get() == -1)
        fail_sys("can't open %s for writing", path());
    if (::fstat(out.get(), &st) == -1)
        fail_sys("write to %s", path());
    placed_dev_ = st.st_dev;
    placed_ino_ = st.st_ino;
    placed_slot_ = arm(path(), true, placed_dev_, placed_ino_);
    wiped<std::array<uint8_t, 4096>> piece;  // a secret key, perhaps
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_.get(), piece->data(), piece->size(), at);
        if (n == -1)
            fail_sys("write to %s", path());
        if (n == 0)
            break;
        write_all(out.get(), piece->data(), static_cast<size_t>(n), path());
        at += n;
    }
    if (::fsync(out.get()) == -1)
        fail_sys("write to %s", path());
    close_output(std::move(out), path());
    close_output(std::move(fd_), path());
}

void output_file::remove_temporary()
{
    signals_held held;
    if (::unlink(temporary_.c_str()) == -1)
        fail_sys("write to %s", path());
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
        fail_sys("write to %s", path());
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
        fail_sys("write to %s", path());
    close_output(std::move(fd_), path());
    {
        signals_held held;
        if (::rename(temporary_.c_str(), path()) == -1)
            fail_sys("write to %s", path());
        disarm(temporary_slot_);
        temporary_.clear();
    }
    sync_directory();
}

}  // namespace kivo
