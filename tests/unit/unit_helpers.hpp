// Small helpers for the unit tests: catching a failure, scratch directories,
// environment variables and standard streams put back as they were.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "base/failure.hpp"
#include "cli/report.hpp"
#include "host/output_file.hpp"
#include "keys/armor.hpp"
#include "cli/keyfiles.hpp"

namespace kivo_test {

// The failure that `f` throws, printed as main would print it for the
// program "kivo"; "(no failure)" when `f` returns.
template <class F>
std::string failure_of(F&& f)
{
    try {
        f();
    } catch (const kivo::failure& e) {
        return kivo::failure_text(e, "kivo");
    }
    return "(no failure)";
}

// The failure value itself, for tests that look at its form or errno.
template <class F>
std::optional<kivo::failure> caught(F&& f)
{
    try {
        f();
    } catch (const kivo::failure& e) {
        return e;
    }
    return std::nullopt;
}

// A fresh directory, removed with its contents at the end of the test.
class scratch_dir {
public:
    scratch_dir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "kivo-unit-XXXXXX").string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~scratch_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class env_var {
public:
    env_var(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~env_var()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Puts `fd` in the place of a standard descriptor (0, 1 or 2) for one scope.
class redirect_fd {
public:
    redirect_fd(int target, int fd) : target_(target), saved_(::dup(target))
    {
        ::dup2(fd, target_);
    }
    ~redirect_fd()
    {
        ::dup2(saved_, target_);
        ::close(saved_);
    }
    redirect_fd(const redirect_fd&) = delete;
    redirect_fd& operator=(const redirect_fd&) = delete;

private:
    int target_;
    int saved_;
};

// One armored block written to `path` and committed, as an operation
// writes it.
inline void write_block_file(const char* path, const char* label, std::span<const uint8_t> record,
                             const char* ident, kivo::output_kind kind, mode_t mode)
{
    kivo::output_file out(path, kind, mode);
    kivo::write_armored_block(out, label, record, ident);
    out.commit();
}

}  // namespace kivo_test
