// Runs one command as a child process, the way every benchmark times kivo
// and its peer: standard input from /dev/null, standard output to a file
// (or /dev/null), standard error kept for the report of a failure. Wall time
// is measured around the child; CPU time and peak memory (maximum resident
// set) come from wait4.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct run_result {
    double seconds;      // wall time
    double cpu_seconds;  // user + system time of the child
    double sys_seconds;  // system time alone: what the kernel spent on its memory, mostly
    long max_rss_kib;
    int status;  // exit status, 128 for a child ended by a signal, 127 when it could not start
};

inline double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

inline run_result run(const std::vector<std::string>& args, const char* out = "/dev/null")
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid > 0)
        wait4(pid, &status, 0, &usage);
    else
        status = 127 << 8;
    clock_gettime(CLOCK_MONOTONIC, &stop);
    double seconds = double(stop.tv_sec - start.tv_sec) + double(stop.tv_nsec - start.tv_nsec) * 1e-9;
    return {seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), seconds_of(usage.ru_stime), usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

}  // namespace bench
