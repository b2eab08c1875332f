#include "host/signals.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {

namespace {

// SIGABRT too: libsodium aborts the run where it can draw no random bytes,
// which may be after the secret key file is placed (the public key's
// temporary name is drawn then), and a pair is still left whole or not at all.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE, SIGABRT};

// What a signal undoes, in the only state that the handler reads. Each
// entry is filled before it is armed and disarmed before it changes.
//
// Names that a signal must not leave behind: temporary files being written,
// and new files placed but not committed.
struct pending_name {
    volatile sig_atomic_t armed;
    bool placed;  // removed only while the name is still the file placed
    dev_t dev;
    ino_t ino;
    char name[pending_name_room];
};

// At most two outputs are open at once (key generation's pair), each with a
// temporary file and, in the fallback without hard links, its new name.
std::array<pending_name, 4> pending;

// The terminal whose echo is off, and the mode it had before.
volatile sig_atomic_t terminal_fd = -1;
termios terminal_mode;

extern "C" void undo_and_end(int sig)
{
    int saved = errno;
    for (auto& p : pending) {
        if (!p.armed)
            continue;
        struct stat st;
        if (!p.placed || (::lstat(p.name, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino))
            ::unlink(p.name);
    }
    if (terminal_fd >= 0)
        ::tcsetattr(terminal_fd, TCSAFLUSH, &terminal_mode);
    errno = saved;
    // The default action, put back by SA_RESETHAND, ends the run once the
    // handler returns and the signal is no longer blocked.
    ::raise(sig);
}

sigset_t ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    return set;
}

}  // namespace

void handle_ending_signals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // A failure changes nothing and is not an error: there is then no
    // report of a file too large, but the write still fails.
    (void)::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = undo_and_end;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = ending_set();  // one cleanup at a time
    for (int sig : ending_signals) {
        // A signal that kivo was started to ignore stays ignored.
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

signals_held::signals_held()
{
    sigset_t set = ending_set();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

signals_held::~signals_held() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

int record_pending_name(const char* name, bool placed, dev_t dev, ino_t ino)
{
    handle_ending_signals();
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

void withdraw_pending_name(int& slot)
{
    if (slot >= 0)
        pending[static_cast<size_t>(slot)].armed = 0;
    slot = -1;
}

void record_terminal_mode(int fd, const termios& mode)
{
    handle_ending_signals();
    signals_held held;
    terminal_mode = mode;
    terminal_fd = fd;
}

void forget_terminal_mode() { terminal_fd = -1; }

}  // namespace kivo
