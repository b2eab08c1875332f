#include "host/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "host/signals.hpp"

namespace kivo {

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
    // Recorded before echo goes off: a signal from here on puts it back.
    record_terminal_mode(fd_, saved_);

    termios quiet = saved_;
    quiet.c_lflag &= ~(ECHO | ECHONL);
    // tcsetattr succeeds when any part of the change is made, so the mode is
    // read back: a passphrase is never read while it would be shown.
    termios now;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0 || ::tcgetattr(fd_, &now) != 0 ||
        (now.c_lflag & (ECHO | ECHONL)) != 0) {
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        forget_terminal_mode();
        fail(KIVO_E_CANCELED, "unable to turn off echo on the terminal of standard input");
    }
}

echo_off::~echo_off()
{
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    forget_terminal_mode();
}

controlling_terminal_kept::controlling_terminal_kept()
    : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC))
{
    if (fd_ >= 0 && ::tcgetattr(fd_, &saved_) == 0) {
        record_terminal_mode(fd_, saved_);
        kept_ = true;
    }
}

controlling_terminal_kept::~controlling_terminal_kept()
{
    if (kept_)
        forget_terminal_mode();
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace kivo
