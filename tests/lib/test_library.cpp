// The C face's calls of no operation, through include/kivo.h alone:
// starting the library, its version, releasing its records, and the two
// file helpers. Run with HOME unset: nothing here may look at it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivo.h"
#include "wipe_log.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch directory of the test's own, removed afterwards.
class LibraryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kivo_init(), 0);
        char name[] = "/tmp/kivo-lib-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        kivo_error_clear(&err);
        fs::remove_all(dir);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    static void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string contents(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The names in the directory: a failed write leaves no temporary file.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (auto& e : fs::directory_iterator(dir))
            found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path dir;
    kivo_error err = {};
};

// The harness runs these tests with HOME unset, so that a call looking at
// it would fail them.
TEST(Library, RunsWithoutHome)
{
    EXPECT_EQ(std::getenv("HOME"), nullptr);
}

TEST(Library, InitIsReadyAnyNumberOfTimesFromAnyThread)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j)
                failed += kivo_init() != 0;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(kivo_init(), 0);
}

TEST(Library, VersionIsWhatTheCommandPrints)
{
    FILE* out = ::popen(KIVO_TEST_COMMAND " --version", "r");
    ASSERT_NE(out, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    ASSERT_EQ(::pclose(out), 0);
    EXPECT_EQ(std::string(line), std::string("kivo ") + kivo_version() + "\n");
    EXPECT_STREQ(kivo_version(), "0.2.0");
    EXPECT_EQ(kivo_version(), kivo_version());  // one static string
}

TEST(Library, StatusNamesAreTheHeadersSpelling)
{
    EXPECT_STREQ(kivo_status_name(KIVO_OK), "KIVO_OK");
    EXPECT_STREQ(kivo_status_name(KIVO_E_SYSTEM), "KIVO_E_SYSTEM");
    EXPECT_STREQ(kivo_status_name(static_cast<kivo_status>(KIVO_E_INTERNAL + 1)), "KIVO_E_UNKNOWN");
}

TEST(Library, ReleasingAcceptsNullAndZeroedRecordsAndZeroesThem)
{
    kivo_error_clear(nullptr);
    kivo_buf_free(nullptr);
    kivo_error err = {};
    kivo_error_clear(&err);
    kivo_buf buf = {};
    kivo_buf_free(&buf);
    EXPECT_EQ(buf.data, nullptr);

    // A record the library filled: its message freed (the sanitizers see
    // a leak otherwise), every field zero, and clearing it again harmless.
    ASSERT_EQ(kivo_file_read("/nonexistent/kivo-file", nullptr, &err), KIVO_E_ARGUMENT);
    ASSERT_EQ(kivo_file_read("/nonexistent/kivo-file", &buf, &err), KIVO_E_SYSTEM);
    ASSERT_NE(err.message, nullptr);
    kivo_error_clear(&err);
    EXPECT_EQ(err.status, KIVO_OK);
    EXPECT_EQ(err.sys_errno, 0);
    EXPECT_EQ(err.message, nullptr);
    kivo_error_clear(&err);
}

TEST_F(LibraryFiles, BufferFreeWipesWhatTheLibraryReturned)
{
    put(path("key"), "untrusted comment: a secret key's text\n");
    kivo_buf buf = {};
    ASSERT_EQ(kivo_file_read(path("key").c_str(), &buf, &err), KIVO_OK) << err.message;
    {
        kivo_test::wipe_log log;
        kivo_buf_free(&buf);
        EXPECT_TRUE(log.wiped_starting_with("untrusted comment: a secret key's text\n"));
    }
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.len, 0u);
    kivo_buf_free(&buf);  // a second time: nothing
}

TEST_F(LibraryFiles, ReadTakesTheWholeFileAsItIs)
{
    const std::string bytes("text\0with a zero byte\n", 22);
    put(path("in"), bytes);
    put(path("empty"), "");
    put(path("-"), "a file called -");
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (auto [name, want] : {std::pair{path("in"), bytes}, {path("empty"), std::string()},
                              {std::string("-"), std::string("a file called -")}}) {
        kivo_buf buf = {};
        ASSERT_EQ(kivo_file_read(name.c_str(), &buf, &err), KIVO_OK) << name;
        ASSERT_NE(buf.data, nullptr) << name;  // even for an empty file
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), buf.len), want) << name;
        EXPECT_EQ(err.message, nullptr);
        kivo_buf_free(&buf);
    }
    ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(LibraryFiles, ReadRefusesAsTheCommandDoes)
{
    put(path("target"), "secret");
    fs::create_symlink(path("target"), path("link"));
    fs::create_directory(path("folder"));
    // Larger than an input may be: a sparse file, no disk taken.
    put(path("huge"), "");
    ASSERT_EQ(::truncate(path("huge").c_str(), (off_t{1} << 30) + 1), 0);
    struct Case {
        std::string name;
        kivo_status status;
        int sys_errno;
        std::string message;
    };
    const Case cases[] = {
        {path("missing"), KIVO_E_SYSTEM, ENOENT, "can't open " + path("missing") + " for reading: No such file or directory"},
        {path("link"), KIVO_E_SYSTEM, ELOOP,
         "can't open " + path("link") + " for reading: Too many levels of symbolic links"},
        {path("folder"), KIVO_E_SYSTEM, 0, "not a valid file: " + path("folder")},
        {path("huge"), KIVO_E_REFUSED, 0, "msg too large in " + path("huge")},
    };
    for (const Case& c : cases) {
        uint8_t sentinel = 0;
        kivo_buf buf = {&sentinel, 7};
        EXPECT_EQ(kivo_file_read(c.name.c_str(), &buf, &err), c.status) << c.name;
        EXPECT_EQ(err.status, c.status) << c.name;
        EXPECT_EQ(err.sys_errno, c.sys_errno) << c.name;
        EXPECT_STREQ(err.message, c.message.c_str());
        EXPECT_EQ(buf.data, &sentinel);  // an output is set only on success
        EXPECT_EQ(buf.len, 7u);
    }
    kivo_buf buf = {};
    EXPECT_EQ(kivo_file_read(nullptr, &buf, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_file_read(path("target").c_str(), nullptr, nullptr), KIVO_E_ARGUMENT);
}

TEST_F(LibraryFiles, WriteReplacesTheFileWholeWithTheModeLessTheUmask)
{
    const mode_t old_mask = ::umask(027);
    const std::string p = path("out");
    put(p, "the old content, longer than the new");
    fs::create_hard_link(p, path("other-link"));
    const std::string text("new\0bytes", 9);
    ASSERT_EQ(kivo_file_write(p.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0666, &err),
              KIVO_OK)
        << err.message;
    ::umask(old_mask);
    EXPECT_EQ(contents(p), text);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A new file took the name: the other link keeps the old content.
    EXPECT_EQ(contents(path("other-link")), "the old content, longer than the new");
    EXPECT_EQ(names(), (std::vector<std::string>{"other-link", "out"}));

    // What it wrote reads back through the other helper; nothing is written
    // for no bytes, which may then come as NULL.
    kivo_buf buf = {};
    ASSERT_EQ(kivo_file_read(p.c_str(), &buf, &err), KIVO_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), buf.len), text);
    kivo_buf_free(&buf);
    ASSERT_EQ(kivo_file_write(path("nothing").c_str(), nullptr, 0, 0600, &err), KIVO_OK);
    EXPECT_EQ(fs::file_size(path("nothing")), 0u);
}

TEST_F(LibraryFiles, WriteRefusalsLeavePathAndDirectoryAsTheyWere)
{
    put(path("target"), "kept");
    fs::create_symlink(path("target"), path("link"));
    fs::create_directory(path("folder"));
    const auto before = names();
    struct Case {
        std::string name;
        kivo_status status;
        int sys_errno;
        std::string message;
    };
    const Case cases[] = {
        {path("link"), KIVO_E_SYSTEM, ELOOP,
         "can't open " + path("link") + " for writing: Too many levels of symbolic links"},
        {path("folder"), KIVO_E_SYSTEM, EISDIR, "can't open " + path("folder") + " for writing: Is a directory"},
        {path("no-such-dir/out"), KIVO_E_SYSTEM, ENOENT,
         "can't open " + path("no-such-dir/out") + " for writing: No such file or directory"},
    };
    const uint8_t data[] = "replacement";
    for (const Case& c : cases) {
        EXPECT_EQ(kivo_file_write(c.name.c_str(), data, sizeof data, 0600, &err), c.status) << c.name;
        EXPECT_EQ(err.sys_errno, c.sys_errno) << c.name;
        EXPECT_STREQ(err.message, c.message.c_str());
    }
    EXPECT_EQ(kivo_file_write(nullptr, data, sizeof data, 0600, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_file_write(path("x").c_str(), nullptr, 1, 0600, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_file_write(path("x").c_str(), data, sizeof data, 01600, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(contents(path("target")), "kept");
    EXPECT_EQ(names(), before);
}

TEST_F(LibraryFiles, WriteThatFailsMidwayRemovesItsTemporaryFile)
{
    // A file size limit makes the write fail partway, as a full disk would;
    // the test, not the library, sets the signal that the limit raises aside.
    const std::string p = path("out");
    put(p, "as it was");
    const std::string big(2 << 20, 'x');
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = {1 << 20, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const kivo_status status =
        kivo_file_write(p.c_str(), reinterpret_cast<const uint8_t*>(big.data()), big.size(), 0600, &err);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, KIVO_E_SYSTEM);
    EXPECT_EQ(err.sys_errno, EFBIG);
    EXPECT_STREQ(err.message, ("write to " + p + ": File too large").c_str());
    EXPECT_EQ(contents(p), "as it was");
    EXPECT_EQ(names(), std::vector<std::string>{"out"});
}

}  // namespace
