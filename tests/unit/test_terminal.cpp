// Echo turned off on a terminal that is not the controlling one: off while
// the guard lives, back afterwards with the signal handlers as they were,
// and a refusal, changing nothing, where there is no terminal to quiet.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "host/terminal.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

tcflag_t local_flags(int fd)
{
    termios mode{};
    EXPECT_EQ(::tcgetattr(fd, &mode), 0);
    return mode.c_lflag;
}

void (*handler_of(int signo))(int)
{
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

void ignored(int) {}

}  // namespace

TEST(EchoOff, OffWhileItLivesAndBackAfterwards)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_NE(local_flags(terminal) & ECHO, 0u);
    auto before = ::signal(SIGINT, ignored);
    {
        echo_off quiet(terminal);
        EXPECT_EQ(local_flags(terminal) & (ECHO | ECHONL), 0u);
        EXPECT_NE(handler_of(SIGINT), ignored);  // the handler that restores the terminal
    }
    EXPECT_NE(local_flags(terminal) & ECHO, 0u);
    EXPECT_EQ(handler_of(SIGINT), ignored);
    ::signal(SIGINT, before);
    ::close(terminal);
    ::close(master);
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
