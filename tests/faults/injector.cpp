// A fault injector, loaded with LD_PRELOAD into the kivo binary.
//
// It stands between the program and the C library for every call through
// which the machine can fail a run: opening, reading, writing, closing and
// describing files, making directories, linking, renaming, syncing and
// removing them, giving them a group and reading or setting their extended
// attributes, allocating memory, and drawing random bytes. Told by the
// environment, it makes one chosen call fail and passes every other call
// through unchanged:
//
//   KIVO_FAULT_FUNC=write KIVO_FAULT_AT=3 KIVO_FAULT_ERRNO=ENOSPC
//       the third write call fails with ENOSPC
//   KIVO_FAULT_AT=3+
//       the third call and every one after it fail: memory that does not
//       come back, a disk that stays full
//   KIVO_FAULT_ERRNO=short
//       that call (a read, a write or a draw of random bytes) transfers
//       half of what was asked, at least one byte; with KIVO_FAULT_AT=every,
//       every call of the function does
//   KIVO_FAULT_ERRNO=kill
//       the process is killed with SIGKILL just before that call
//   KIVO_FAULT_ERRNO=SIGTERM (or another signal's name)
//       that signal is sent to the process just before that call, which
//       then goes through unchanged (if the process is still there)
//   KIVO_FAULT_FIRED=FILE
//       FILE gets one line when the fault is made ("fired FUNC N"), written
//       at that moment, so a run that aborts or is killed still tells
//   KIVO_FAULT_TRACE=FILE
//       FILE gets one line per call ("FUNC<tab>N<tab>DETAIL"), written when
//       main returns: the calls of a clean run, numbered as the fault
//       points of the runs that follow
//   KIVO_FAULT_ALWAYS=FUNC:ERRNO
//       every call of FUNC fails with ERRNO, besides the one fault chosen
//       above: a machine that lacks something, such as a file system
//       without hard links (link:EPERM)
//   KIVO_FAULT_RANDOM=SEED
//       every random byte comes from a fixed stream made from SEED, so two
//       runs make the same keys, nonces and salts (from getrandom, and from
//       reads of /dev/urandom, where the library falls back to it)
//   KIVO_FAULT_WATCH=1
//       also numbers (and can fail) the calls through which a program looks
//       at what it has no business with: the rest of the stat family
//       (lstat, fstatat, statx: "lstat"), access ("access"), files and
//       directories opened through the C library's streams ("fopen":
//       fopen, freopen, opendir), readlink ("readlink"), the environment
//       ("getenv": getenv, secure_getenv, the detail being the variable's
//       name) and the password database ("passwd"). Without it these pass
//       through unseen, as they always have for the command's runs.
//
// A program run under the injector may call
//   extern "C" void kivo_fault_mark(const char* text);
// (declared weak, so that it runs without the injector too): each call is a
// "mark" line of the trace, TEXT its detail, so that the program can tell
// which of its own steps each traced call belongs to.
//
// Calls are numbered per function family ("open" counts open, open64,
// openat and openat64; "fstat" counts fstat and fstat64; and so on), from
// the moment main is entered to the moment it returns. Calls made by the
// dynamic loader and by constructors before main, and the injector's own
// calls, are neither numbered nor failed, so the numbering of one run is
// the numbering of the next.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

// Function families, in the order of their names below.
enum family : int {
    f_open, f_read, f_write, f_close, f_fstat, f_stat, f_dup, f_mkdir, f_link, f_rename, f_fsync, f_unlink,
    f_fchmod, f_malloc, f_calloc, f_realloc, f_random, f_puts, f_fflush, f_mmap, f_mprotect, f_mlock,
    f_madvise, f_setrlimit, f_sigaction, f_fchown, f_xattr, f_mark, f_lstat, f_access, f_fopen, f_readlink,
    f_getenv, f_passwd, f_count
};
const char* const family_names[f_count] = {
    "open", "read", "write", "close", "fstat", "stat", "dup", "mkdir", "link", "rename", "fsync", "unlink",
    "fchmod", "malloc", "calloc", "realloc", "getrandom", "puts", "fflush", "mmap", "mprotect", "mlock", "madvise",
    "setrlimit", "sigaction", "fchown", "xattr", "mark", "lstat", "access", "fopen", "readlink", "getenv",
    "passwd",
};

enum class action { none, fail, shorten, kill, signal };

struct settings {
    int family = -1;
    unsigned long at = 0;
    bool onwards = false;  // the call at `at` and all later ones
    action what = action::none;
    int error = 0;
    int signal = 0;
    const char* fired_path = nullptr;
    const char* trace_path = nullptr;
    bool fixed_random = false;
    uint64_t random_state = 0;
    int always_family = -1;  // KIVO_FAULT_ALWAYS
    int always_error = 0;
    bool watch = false;  // KIVO_FAULT_WATCH
};

settings config;
constexpr unsigned long every = ~0UL;
bool active = false;  // main is running
int depth = 0;        // inside the injector's own work: pass everything through
unsigned long counts[f_count];

// The trace of a run, kept in memory until main returns.
char trace[4 << 20];
size_t trace_used = 0;
bool trace_full = false;

// What each descriptor is, for the trace, and which ones read /dev/urandom.
constexpr int tracked_fds = 1024;
char fd_names[tracked_fds][128];
bool random_fds[tracked_fds];

// Raw system calls, so that the injector's own files touch none of the
// functions it counts.
int raw_open(const char* path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
void raw_write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        long w = syscall(SYS_write, fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void raw_close(int fd) { syscall(SYS_close, fd); }

void copy_name(char (&to)[128], const char* from)
{
    size_t n = 0;
    for (; from && from[n] && n + 1 < sizeof to; ++n)
        to[n] = (from[n] == '\t' || from[n] == '\n') ? ' ' : from[n];
    to[n] = 0;
}

void name_fd(int fd, const char* name)
{
    if (fd >= 0 && fd < tracked_fds)
        copy_name(fd_names[fd], name);
}

const char* fd_name(int fd)
{
    static char unknown[32];
    if (fd >= 0 && fd < tracked_fds && fd_names[fd][0])
        return fd_names[fd];
    std::snprintf(unknown, sizeof unknown, "fd:%d", fd);
    return unknown;
}

void trace_append(const char* text)
{
    size_t n = std::strlen(text);
    if (trace_used + n > sizeof trace) {
        trace_full = true;
        return;
    }
    std::memcpy(trace + trace_used, text, n);
    trace_used += n;
}

// Records the call in the trace.
void note(int fam, unsigned long n, const char* detail)
{
    if (!config.trace_path || trace_full)
        return;
    char line[512];
    std::snprintf(line, sizeof line, "%s\t%lu\t%s\n", family_names[fam], n, detail ? detail : "");
    trace_append(line);
}

void write_trace()
{
    if (!config.trace_path)
        return;
    int fd = raw_open(config.trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    raw_write_all(fd, trace, trace_used);
    if (trace_full)
        raw_write_all(fd, "truncated\n", 10);
    raw_close(fd);
}

void report_fired(int fam, unsigned long n)
{
    if (!config.fired_path)
        return;
    int fd = raw_open(config.fired_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[128];
    std::snprintf(line, sizeof line, "fired %s %lu\n", family_names[fam], n);
    raw_write_all(fd, line, std::strlen(line));
    raw_close(fd);
}

// The verdict for one call: counted (when main runs and the injector is not
// at work itself), traced, and the configured action when this is the call.
struct verdict {
    bool counted = false;
    action what = action::none;
    int error = 0;
};

verdict decide(int fam, const char* detail)
{
    verdict v;
    if (!active || depth > 0)
        return v;
    ++depth;
    v.counted = true;
    unsigned long n = ++counts[fam];
    note(fam, n, detail);
    bool hit = n == config.at || config.at == every || (config.onwards && n > config.at);
    if (fam == config.always_family) {
        v.what = action::fail;
        v.error = config.always_error;
    }
    if (fam == config.family && hit && config.what != action::none) {
        // A signal leaves the call as it would be, a KIVO_FAULT_ALWAYS
        // failure included.
        if (config.what != action::signal) {
            v.what = config.what;
            v.error = config.error;
        }
        if (n == config.at || config.at == every)
            report_fired(fam, n);
        if (config.what == action::kill)
            syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
        // Delivered here, its handler's calls passed through as the
        // injector's own.
        if (config.what == action::signal)
            syscall(SYS_kill, syscall(SYS_getpid), config.signal);
    }
    --depth;
    return v;
}

// The verdict for a call of a watched family: counted only under
// KIVO_FAULT_WATCH.
verdict watched(int fam, const char* detail)
{
    if (!config.watch)
        return verdict{};
    return decide(fam, detail);
}

// A call that is to fail: errno set, and the caller returns its failure.
bool failing(const verdict& v)
{
    if (v.what != action::fail)
        return false;
    errno = v.error;
    return true;
}

// The transfer size of a call that is to be cut short.
size_t shortened(const verdict& v, size_t count)
{
    if (v.what != action::shorten || count < 2)
        return count;
    return count / 2;
}

// Details for the trace, formatted only when it is kept.
struct detail_text {
    char text[300];
    const char* get() const { return text; }
};

detail_text describe(const char* format, ...) __attribute__((format(printf, 1, 2)));
detail_text describe(const char* format, ...)
{
    detail_text d;
    d.text[0] = 0;
    if (!config.trace_path || !active || depth > 0)
        return d;
    ++depth;
    va_list args;
    va_start(args, format);
    std::vsnprintf(d.text, sizeof d.text, format, args);
    va_end(args);
    for (char* p = d.text; *p; ++p)
        if (*p == '\t' || *p == '\n')
            *p = ' ';
    --depth;
    return d;
}

// The fixed random stream (splitmix64).
void fixed_random(void* buffer, size_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        uint64_t z = (config.random_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (int i = 0; i < 8 && length > 0; ++i, --length)
            *out++ = static_cast<uint8_t>(z >> (8 * i));
    }
}

struct error_name {
    const char* name;
    int value;
};
const error_name error_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"ENOMEM", ENOMEM},   {"EINTR", EINTR},
    {"EPERM", EPERM},   {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},   {"EMFILE", EMFILE},   {"ENFILE", ENFILE},
    {"EROFS", EROFS},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EXDEV", EXDEV},     {"EAGAIN", EAGAIN},
    {"EBADF", EBADF},   {"ENOSYS", ENOSYS}, {"ELOOP", ELOOP},   {"EOVERFLOW", EOVERFLOW},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EMLINK", EMLINK}, {"ENAMETOOLONG", ENAMETOOLONG}, {"EINVAL", EINVAL},
    {"ENOTSUP", ENOTSUP}, {"EBUSY", EBUSY}, {"ENODATA", ENODATA}, {"ERANGE", ERANGE},
};

const error_name signal_names[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGVTALRM", SIGVTALRM},
    {"SIGPROF", SIGPROF},     {"SIGXCPU", SIGXCPU}, {"SIGPIPE", SIGPIPE}, {"SIGABRT", SIGABRT},
};

int error_number(const char* name)
{
    for (const auto& n : error_names)
        if (std::strcmp(name, n.name) == 0)
            return n.value;
    return std::atoi(name);
}

int family_number(const char* name, size_t length)
{
    for (int i = 0; i < f_count; ++i)
        if (std::strlen(family_names[i]) == length && std::strncmp(name, family_names[i], length) == 0)
            return i;
    return -1;
}

void configure()
{
    if (const char* f = std::getenv("KIVO_FAULT_FUNC"))
        config.family = family_number(f, std::strlen(f));
    if (const char* at = std::getenv("KIVO_FAULT_AT")) {
        char* end = nullptr;
        config.at = std::strcmp(at, "every") == 0 ? every : std::strtoul(at, &end, 10);
        config.onwards = end && *end == '+';
    }
    if (const char* e = std::getenv("KIVO_FAULT_ERRNO")) {
        if (std::strcmp(e, "short") == 0) {
            config.what = action::shorten;
        } else if (std::strcmp(e, "kill") == 0) {
            config.what = action::kill;
        } else if (std::strncmp(e, "SIG", 3) == 0) {
            for (const auto& n : signal_names)
                if (std::strcmp(e, n.name) == 0) {
                    config.what = action::signal;
                    config.signal = n.value;
                }
        } else {
            config.what = action::fail;
            config.error = error_number(e);
        }
    }
    if (config.family < 0 || config.at == 0 || (config.at == every && config.what != action::shorten) ||
        (config.onwards && config.what != action::fail))
        config.what = action::none;
    if (const char* always = std::getenv("KIVO_FAULT_ALWAYS")) {
        if (const char* colon = std::strchr(always, ':')) {
            config.always_family = family_number(always, static_cast<size_t>(colon - always));
            config.always_error = error_number(colon + 1);
        }
    }
    config.watch = std::getenv("KIVO_FAULT_WATCH") != nullptr;
    config.fired_path = std::getenv("KIVO_FAULT_FIRED");
    config.trace_path = std::getenv("KIVO_FAULT_TRACE");
    if (const char* seed = std::getenv("KIVO_FAULT_RANDOM")) {
        config.fixed_random = true;
        config.random_state = std::strtoull(seed, nullptr, 10);
    }
    name_fd(0, "<stdin>");
    name_fd(1, "<stdout>");
    name_fd(2, "<stderr>");
}

// The next definition of a symbol, looked up once.
template <class F>
F next(const char* name)
{
    ++depth;
    void* p = dlsym(RTLD_NEXT, name);
    --depth;
    if (!p) {
        static const char message[] = "fault injector: a symbol is missing\n";
        raw_write_all(2, message, sizeof message - 1);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

#define NEXT(name) \
    static auto real = next<decltype(&::name)>(#name)

using main_function = int (*)(int, char**, char**);
main_function real_main;

int counted_main(int argc, char** argv, char** envp)
{
    active = true;
    int status = real_main(argc, argv, envp);
    active = false;
    write_trace();
    return status;
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int opened(int fd, const char* path)
{
    if (fd >= 0 && fd < tracked_fds) {
        ++depth;
        name_fd(fd, path);
        random_fds[fd] = std::strcmp(path, "/dev/urandom") == 0;
        --depth;
    }
    return fd;
}

}  // namespace

extern "C" {

__attribute__((constructor)) static void injector_start() { configure(); }

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end)
{
    using start_function = int (*)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void),
                                   void*);
    static auto real = next<start_function>("__libc_start_main");
    real_main = main;
    return real(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// Files ---------------------------------------------------------------------

// The body that the open family shares: the creation mode taken from the
// variable arguments, the decision, then `call` on the real function.
#define OPEN_BODY(call)                                                                                       \
    mode_t mode = 0;                                                                                          \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                                      \
        va_list args;                                                                                         \
        va_start(args, flags);                                                                                \
        mode = static_cast<mode_t>(va_arg(args, int));                                                        \
        va_end(args);                                                                                         \
    }                                                                                                         \
    auto v = decide(f_open, describe("%s %s", path, writes(flags) ? "w" : "r").get());                        \
    if (failing(v))                                                                                           \
        return -1;                                                                                            \
    return opened(call, path);
#define OPEN_LIKE(name)                                                                                       \
    int name(const char* path, int flags, ...)                                                                \
    {                                                                                                         \
        NEXT(name);                                                                                           \
        OPEN_BODY(real(path, flags, mode))                                                                    \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                                                     \
    int name(int dirfd, const char* path, int flags, ...)                                                     \
    {                                                                                                         \
        NEXT(name);                                                                                           \
        OPEN_BODY(real(dirfd, path, flags, mode))                                                             \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

ssize_t read(int fd, void* buffer, size_t count)
{
    NEXT(read);
    auto v = decide(f_read, describe("%s %zu", fd_name(fd), count).get());
    if (failing(v))
        return -1;
    count = shortened(v, count);
    if (config.fixed_random && fd >= 0 && fd < tracked_fds && random_fds[fd]) {
        fixed_random(buffer, count);
        return static_cast<ssize_t>(count);
    }
    return real(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    NEXT(write);
    auto v = decide(f_write, describe("%s %zu", fd_name(fd), count).get());
    if (failing(v))
        return -1;
    return real(fd, buffer, shortened(v, count));
}

int close(int fd)
{
    NEXT(close);
    auto v = decide(f_close, describe("%s", fd_name(fd)).get());
    if (fd >= 0 && fd < tracked_fds) {
        ++depth;
        name_fd(fd, "");
        random_fds[fd] = false;
        --depth;
    }
    // A failing close still releases the descriptor, as the system's does.
    int result = real(fd);
    if (failing(v))
        return -1;
    return result;
}

int fstat(int fd, struct stat* st)
{
    NEXT(fstat);
    auto v = decide(f_fstat, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    NEXT(fstat64);
    auto v = decide(f_fstat, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd, st);
}

int stat(const char* path, struct stat* st)
{
    NEXT(stat);
    auto v = decide(f_stat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, st);
}

int stat64(const char* path, struct stat64* st)
{
    NEXT(stat64);
    auto v = decide(f_stat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, st);
}

int dup(int fd)
{
    NEXT(dup);
    auto v = decide(f_dup, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    int copy = real(fd);
    if (copy >= 0 && copy < tracked_fds) {
        ++depth;
        char name[128];
        copy_name(name, fd_name(fd));
        name_fd(copy, name);
        --depth;
    }
    return copy;
}

int mkdir(const char* path, mode_t mode)
{
    NEXT(mkdir);
    auto v = decide(f_mkdir, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, mode);
}

int link(const char* from, const char* to)
{
    NEXT(link);
    auto v = decide(f_link, describe("%s %s", from, to).get());
    if (failing(v))
        return -1;
    return real(from, to);
}

int linkat(int fromdir, const char* from, int todir, const char* to, int flags)
{
    NEXT(linkat);
    auto v = decide(f_link, describe("%s %s", from, to).get());
    if (failing(v))
        return -1;
    return real(fromdir, from, todir, to, flags);
}

int rename(const char* from, const char* to)
{
    NEXT(rename);
    auto v = decide(f_rename, describe("%s %s", from, to).get());
    if (failing(v))
        return -1;
    return real(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to)
{
    NEXT(renameat);
    auto v = decide(f_rename, describe("%s %s", from, to).get());
    if (failing(v))
        return -1;
    return real(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags)
{
    NEXT(renameat2);
    auto v = decide(f_rename, describe("%s %s", from, to).get());
    if (failing(v))
        return -1;
    return real(fromdir, from, todir, to, flags);
}

int fsync(int fd)
{
    NEXT(fsync);
    auto v = decide(f_fsync, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd);
}

int fdatasync(int fd)
{
    NEXT(fdatasync);
    auto v = decide(f_fsync, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd);
}

int unlink(const char* path)
{
    NEXT(unlink);
    auto v = decide(f_unlink, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    NEXT(unlinkat);
    auto v = decide(f_unlink, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, flags);
}

int fchmod(int fd, mode_t mode)
{
    NEXT(fchmod);
    auto v = decide(f_fchmod, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd, mode);
}

int puts(const char* text)
{
    NEXT(puts);
    auto v = decide(f_puts, "<stdout>");
    if (failing(v))
        return EOF;
    return real(text);
}

int fflush(FILE* stream)
{
    NEXT(fflush);
    auto v = decide(f_fflush, stream == stdout ? "<stdout>" : "");
    if (failing(v)) {
        // As when the write under it fails: what was buffered is dropped.
        if (stream)
            __fpurge(stream);
        return EOF;
    }
    return real(stream);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    NEXT(fchown);
    auto v = decide(f_fchown, describe("%s", fd_name(fd)).get());
    if (failing(v))
        return -1;
    return real(fd, owner, group);
}

// Extended attributes: the detail is the file, the operation and the name.
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    NEXT(fgetxattr);
    auto v = decide(f_xattr, describe("%s get %s", fd_name(fd), name).get());
    if (failing(v))
        return -1;
    return real(fd, name, value, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size)
{
    NEXT(getxattr);
    auto v = decide(f_xattr, describe("%s get %s", path, name).get());
    if (failing(v))
        return -1;
    return real(path, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    NEXT(fsetxattr);
    auto v = decide(f_xattr, describe("%s set %s", fd_name(fd), name).get());
    if (failing(v))
        return -1;
    return real(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name)
{
    NEXT(fremovexattr);
    auto v = decide(f_xattr, describe("%s remove %s", fd_name(fd), name).get());
    if (failing(v))
        return -1;
    return real(fd, name);
}

// Memory ----------------------------------------------------------------------

void* malloc(size_t size)
{
    auto v = decide(f_malloc, describe("%zu", size).get());
    if (failing(v))
        return nullptr;
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    auto v = decide(f_calloc, describe("%zu %zu", n, size).get());
    if (failing(v))
        return nullptr;
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    auto v = decide(f_realloc, describe("%zu", size).get());
    if (failing(v))
        return nullptr;
    return __libc_realloc(p, size);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    NEXT(mmap);
    auto v = decide(f_mmap, describe("%zu", length).get());
    if (failing(v))
        return MAP_FAILED;
    return real(address, length, protection, flags, fd, offset);
}

int mprotect(void* address, size_t length, int protection)
{
    NEXT(mprotect);
    auto v = decide(f_mprotect, describe("%zu", length).get());
    if (failing(v))
        return -1;
    return real(address, length, protection);
}

int mlock(const void* address, size_t length)
{
    NEXT(mlock);
    auto v = decide(f_mlock, describe("%zu", length).get());
    if (failing(v))
        return -1;
    return real(address, length);
}

int madvise(void* address, size_t length, int advice)
{
    NEXT(madvise);
    // Not the length: it follows where the buffer happens to lie.
    auto v = decide(f_madvise, describe("%d", advice).get());
    if (failing(v))
        return -1;
    return real(address, length, advice);
}

// Process ---------------------------------------------------------------------

int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit)
{
    NEXT(setrlimit);
    auto v = decide(f_setrlimit, describe("%d", static_cast<int>(resource)).get());
    if (failing(v))
        return -1;
    return real(resource, limit);
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old)
{
    NEXT(sigaction);
    auto v = decide(f_sigaction, describe("%d", signal).get());
    if (failing(v))
        return -1;
    return real(signal, action, old);
}

// Random bytes ------------------------------------------------------------------

ssize_t getrandom(void* buffer, size_t length, unsigned int flags)
{
    NEXT(getrandom);
    auto v = decide(f_random, describe("%zu", length).get());
    if (failing(v))
        return -1;
    length = shortened(v, length);
    if (!config.fixed_random)
        return real(buffer, length, flags);
    fixed_random(buffer, length);
    return static_cast<ssize_t>(length);
}

int getentropy(void* buffer, size_t length)
{
    NEXT(getentropy);
    auto v = decide(f_random, describe("%zu", length).get());
    if (failing(v))
        return -1;
    if (!config.fixed_random)
        return real(buffer, length);
    fixed_random(buffer, length);
    return 0;
}

// Marks and watched calls -------------------------------------------------------

__attribute__((visibility("default"))) void kivo_fault_mark(const char* text)
{
    decide(f_mark, describe("%s", text).get());
}

int lstat(const char* path, struct stat* st)
{
    NEXT(lstat);
    auto v = watched(f_lstat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, st);
}

int lstat64(const char* path, struct stat64* st)
{
    NEXT(lstat64);
    auto v = watched(f_lstat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    NEXT(fstatat);
    auto v = watched(f_lstat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags)
{
    NEXT(fstatat64);
    auto v = watched(f_lstat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st)
{
    NEXT(statx);
    auto v = watched(f_lstat, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, flags, mask, st);
}

int access(const char* path, int how)
{
    NEXT(access);
    auto v = watched(f_access, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, how);
}

int faccessat(int dirfd, const char* path, int how, int flags)
{
    NEXT(faccessat);
    auto v = watched(f_access, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, how, flags);
}

int euidaccess(const char* path, int how)
{
    NEXT(euidaccess);
    auto v = watched(f_access, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, how);
}

FILE* fopen(const char* path, const char* mode)
{
    NEXT(fopen);
    auto v = watched(f_fopen, describe("%s %s", path, mode).get());
    if (failing(v))
        return nullptr;
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    NEXT(fopen64);
    auto v = watched(f_fopen, describe("%s %s", path, mode).get());
    if (failing(v))
        return nullptr;
    return real(path, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    NEXT(freopen);
    auto v = watched(f_fopen, describe("%s %s", path ? path : "(same)", mode).get());
    if (failing(v))
        return nullptr;
    return real(path, mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream)
{
    NEXT(freopen64);
    auto v = watched(f_fopen, describe("%s %s", path ? path : "(same)", mode).get());
    if (failing(v))
        return nullptr;
    return real(path, mode, stream);
}

DIR* opendir(const char* path)
{
    NEXT(opendir);
    auto v = watched(f_fopen, describe("%s dir", path).get());
    if (failing(v))
        return nullptr;
    return real(path);
}

ssize_t readlink(const char* path, char* buffer, size_t size)
{
    NEXT(readlink);
    auto v = watched(f_readlink, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(path, buffer, size);
}

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size)
{
    NEXT(readlinkat);
    auto v = watched(f_readlink, describe("%s", path).get());
    if (failing(v))
        return -1;
    return real(dirfd, path, buffer, size);
}

// The environment is read here from environ, with no lookup of the next
// definition: the injector's own start reads it too.
char* getenv(const char* name)
{
    auto v = watched(f_getenv, describe("%s", name).get());
    if (failing(v))
        return nullptr;
    const size_t n = std::strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return nullptr;
}

char* secure_getenv(const char* name)
{
    auto v = watched(f_getenv, describe("%s", name).get());
    if (failing(v) || getauxval(AT_SECURE))
        return nullptr;
    const size_t n = std::strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return nullptr;
}

struct passwd* getpwuid(uid_t uid)
{
    NEXT(getpwuid);
    auto v = watched(f_passwd, describe("uid %u", static_cast<unsigned>(uid)).get());
    if (failing(v))
        return nullptr;
    return real(uid);
}

struct passwd* getpwnam(const char* name)
{
    NEXT(getpwnam);
    auto v = watched(f_passwd, describe("%s", name).get());
    if (failing(v))
        return nullptr;
    return real(name);
}

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result)
{
    NEXT(getpwuid_r);
    auto v = watched(f_passwd, describe("uid %u", static_cast<unsigned>(uid)).get());
    if (failing(v)) {
        *result = nullptr;
        return errno;
    }
    return real(uid, entry, buffer, size, result);
}

int getpwnam_r(const char* name, struct passwd* entry, char* buffer, size_t size, struct passwd** result)
{
    NEXT(getpwnam_r);
    auto v = watched(f_passwd, describe("%s", name).get());
    if (failing(v)) {
        *result = nullptr;
        return errno;
    }
    return real(name, entry, buffer, size, result);
}

}  // extern "C"
