// What the fuzz targets share: a private scratch directory, inputs handed
// to readers that take a path, and the rule that a `failure` is an ordinary
// outcome while anything else (a sanitizer report, another exception, a
// broken invariant) ends the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"

namespace kivo_fuzz {

// Stops the run on a broken invariant. abort() is what libFuzzer reports as
// a crash, with the input that caused it.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);    \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// Runs `f`; true when it returned, false when it threw a kivo failure. Any
// other exception goes on up and ends the run.
template <class F>
bool succeeds(F&& f, kivo::failure* caught = nullptr)
{
    try {
        f();
        return true;
    } catch (const kivo::failure& e) {
        if (caught)
            *caught = e;
        return false;
    }
}

// A directory of this process's own, removed at exit: on a memory file
// system where there is one, since every input passes through it.
inline const std::string& scratch()
{
    static const std::string dir = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : std::filesystem::temp_directory_path().string();
        std::string templ = base + "/kivo-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data()))
            std::abort();
        static std::string to_remove;
        to_remove = templ;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return templ;
    }();
    return dir;
}

inline std::string scratch_path(std::string_view name) { return scratch() + "/" + std::string(name); }

// Replaces the file at `path` with exactly these bytes.
inline void put_file(const std::string& path, const void* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1)
        std::abort();
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            std::abort();
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}
inline void put_file(const std::string& path, std::string_view text) { put_file(path, text.data(), text.size()); }

// Standard input as a passphrase source: a memory file holding one line,
// never a terminal, so that nothing ever waits for a person. rewind_stdin
// puts it back at its start before each use.
inline void stdin_passphrase(std::string_view line)
{
    int fd = ::memfd_create("kivo-fuzz-stdin", 0);
    if (fd == -1 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::abort();
    if (::dup2(fd, STDIN_FILENO) == -1)
        std::abort();
    ::close(fd);
}
inline void rewind_stdin() { ::lseek(STDIN_FILENO, 0, SEEK_SET); }

// The fixed test keys of fuzz/keys, made without a passphrase so that
// fuzzed inputs reach the cryptography without anybody being asked: alice
// and bob, each a public and a secret key file.
inline std::string test_key(std::string_view name) { return std::string(KIVO_FUZZ_KEYS "/") + std::string(name); }

// Points HOME at a scratch home whose keyring holds alice's and bob's
// public keys, for the readers that look a key up by identity.
inline void home_with_keyring()
{
    std::string home = scratch_path("home");
    std::filesystem::create_directories(home + "/.kivo");
    std::string ring;
    for (const char* name : {"alice.pub", "bob.pub"}) {
        FILE* f = std::fopen(test_key(name).c_str(), "rb");
        if (!f)
            std::abort();
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            ring.append(buffer, n);
        std::fclose(f);
    }
    put_file(home + "/.kivo/pubkeyring", ring);
    ::setenv("HOME", home.c_str(), 1);
}

inline void init_sodium()
{
    if (sodium_init() < 0)
        std::abort();
}

}  // namespace kivo_fuzz
