#include "host/terminal.hpp"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "base/failure.hpp"

namespace kivo {

namespace {

// The signals that end a process by default and may come while a line is
// typed: each first puts the terminal's mode back.
constexpr int ending_signals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE};
constexpr int signal_count = sizeof ending_signals / sizeof ending_signals[0];

// What the handler needs to restore the terminal. A signal handler can reach
// nothing else, so this one piece of state lives at file scope, and only
// while an echo_off does.
int restore_fd = -1;
termios restore_mode;
struct sigaction previous[signal_count];

void restore_and_end(int signo)
{
    if (restore_fd >= 0)
        ::tcsetattr(restore_fd, TCSAFLUSH, &restore_mode);
    // The handler was installed with SA_RESETHAND, so the signal raised again
    // here takes its default course once the handler returns.
    ::raise(signo);
}

void put_back_handlers()
{
    for (int i = 0; i < signal_count; ++i)
        ::sigaction(ending_signals[i], &previous[i], nullptr);
}

}  // namespace

bool has_controlling_terminal()
{
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

echo_off::echo_off(int fd) : fd_(fd)
{
    if (::tcgetattr(fd_, &saved_) != 0)
        fail(KIVO_E_CANCELED, "unable to turn off echo on the terminal of standard input");
    restore_fd = fd_;
    restore_mode = saved_;

    struct sigaction restore {};
    restore.sa_handler = restore_and_end;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < signal_count; ++i)
        ::sigaction(ending_signals[i], &restore, &previous[i]);

    termios quiet = saved_;
    quiet.c_lflag &= ~(ECHO | ECHONL);
    // tcsetattr succeeds when any part of the change is made, so the mode is
    // read back: a passphrase is never read while it would be shown.
    termios now;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0 || ::tcgetattr(fd_, &now) != 0 ||
        (now.c_lflag & (ECHO | ECHONL)) != 0) {
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        put_back_handlers();
        restore_fd = -1;
        fail(KIVO_E_CANCELED, "unable to turn off echo on the terminal of standard input");
    }
}

echo_off::~echo_off()
{
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    put_back_handlers();
    restore_fd = -1;
}

}  // namespace kivo
