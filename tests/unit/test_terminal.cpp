// Echo turned off on a terminal that is not the controlling one: off while
// the guard lives and back afterwards, back too when a signal ends the
// process meanwhile, and a refusal, changing nothing and leaving nothing for
// a signal to restore, where echo cannot be turned off.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host/terminal.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// A terminal that takes every change but turning echo off, as tcsetattr
// allows: it succeeds when any part of the change is made.
bool echo_stays_on = false;

}  // namespace

// Takes the place of the C library's, for every caller in this program.
extern "C" int tcsetattr(int fd, int actions, const termios* mode)
{
    using real_t = int (*)(int, int, const termios*);
    static real_t real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (!echo_stays_on)
        return real(fd, actions, mode);
    termios changed = *mode;
    changed.c_lflag |= ECHO;
    return real(fd, actions, &changed);
}

namespace {

tcflag_t local_flags(int fd)
{
    termios mode{};
    EXPECT_EQ(::tcgetattr(fd, &mode), 0);
    return mode.c_lflag;
}

void set_local_flags(int fd, tcflag_t on, tcflag_t off)
{
    termios mode{};
    ASSERT_EQ(::tcgetattr(fd, &mode), 0);
    mode.c_lflag = (mode.c_lflag | on) & ~off;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
}

void (*handler_of(int signo))(int)
{
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

void ignored(int) {}

// A pseudo-terminal, both ends, closed at the end of the test.
struct pty {
    int master = -1;
    int terminal = -1;
    pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
    }
    ~pty()
    {
        ::close(terminal);
        ::close(master);
    }
};

// Runs `f` in a child process and returns how it ended (as waitpid has it).
template <class F>
int in_child(F&& f)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        f();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

}  // namespace

TEST(EchoOff, OffWhileItLivesAndBackAfterwards)
{
    pty p;
    ASSERT_NE(local_flags(p.terminal) & ECHO, 0u);
    {
        echo_off quiet(p.terminal);
        EXPECT_EQ(local_flags(p.terminal) & (ECHO | ECHONL), 0u);
    }
    EXPECT_NE(local_flags(p.terminal) & ECHO, 0u);
}

TEST(EchoOff, ASignalThatEndsTheProcessPutsEchoBack)
{
    for (int signo : {SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGXCPU}) {
        pty p;
        int status = in_child([&] {
            echo_off quiet(p.terminal);
            ::raise(signo);
            ::_exit(3);  // not reached: the signal ends the process
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << signo << " " << status;
        EXPECT_NE(local_flags(p.terminal) & ECHO, 0u) << signo;
    }
}

TEST(EchoOff, EchoThatStaysOnIsRefusedAndLeavesNothingToRestore)
{
    pty p;
    set_local_flags(p.terminal, ECHONL, 0);
    int status = in_child([&] {
        echo_stays_on = true;
        std::string report = failure_of([&] { echo_off quiet(p.terminal); });
        echo_stays_on = false;
        if (report != "kivo: unable to turn off echo on the terminal of standard input\n")
            ::_exit(4);
        // The mode as it was: ECHONL, which the change did turn off, is back.
        termios mode{};
        if (::tcgetattr(p.terminal, &mode) != 0 || (mode.c_lflag & (ECHO | ECHONL)) != (ECHO | ECHONL))
            ::_exit(5);
        // A signal now finds no terminal mode of the failed guard to put back.
        mode.c_lflag &= ~ECHO;
        ::tcsetattr(p.terminal, TCSANOW, &mode);
        ::raise(SIGUSR1);
        ::_exit(6);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    EXPECT_EQ(local_flags(p.terminal) & ECHO, 0u);
}

TEST(EchoOff, NoTerminalIsRefusedAndChangesNothing)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto before = ::signal(SIGTERM, ignored);
    EXPECT_EQ(failure_of([&] { echo_off quiet(fds[0]); }),
              "kivo: unable to turn off echo on the terminal of standard input\n");
    EXPECT_EQ(handler_of(SIGTERM), ignored);
    ::signal(SIGTERM, before);
    ::close(fds[0]);
    ::close(fds[1]);
}
