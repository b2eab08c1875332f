// The process-wide settings of start-up: no core dump can hold what the run
// reads, and no other process of the user can read its memory.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/process.hpp"

using namespace kivo;

TEST(Process, KeptOutOfCoreDumps)
{
    // In a child: the settings are for the whole process and stay.
    pid_t pid = ::fork();
    if (pid == 0) {
        keep_out_of_core_dumps();
        struct rlimit core {};
        int bad = ::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0;
#if !defined(__SANITIZE_ADDRESS__)
        // A sanitized build stays dumpable for its leak checker.
        bad |= (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) << 1;
#endif
        ::_exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a core size limit above 0; 2: still dumpable";
}
