// File access: "-", final symbolic links, directories, the 2^30 limits,
// whole writes, interrupted calls, default paths and the key directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "cli/report.hpp"
#include "host/files.hpp"
#include "unit_helpers.hpp"
#include "wipe_log.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// Bytes that are easy to compute again but slow to repeat: byte 0 is 0, while byte 256 is the low
// byte of 256 * 131 + 1, which is 1. The sequence starts over only after 251 * 128 = 32128 bytes.
// That does not divide 65536, so a 65536-byte block that is lost or out of place changes the
// comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// The expected text of a system failure. It asks strerror for the wording, so these tests depend
// on the error number and not on how the C library phrases it.
std::string sys_text(const std::string& message, int error)
{
    return "kivo: " + message + ": " + std::strerror(error) + "\n";
}

// A pipe whose read end stands in for standard input while a child process
// writes `data` into it. (A child, not a thread: a thread would leave the
// process with a second malloc arena for the tests that follow.)
struct fed_stdin {
    explicit fed_stdin(const std::string& data)
    {
        if (::pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        // The child gets its own copy of data through the fork and writes while the parent reads.
        // A single process would block in write as soon as the input exceeded what the pipe holds.
        writer_ = ::fork();
        if (writer_ == 0) {
            ::close(fds_[0]);
            size_t done = 0;
            while (done < data.size()) {
                // A write to a pipe may take only part of what is left, so the loop goes on from
                // done until everything is out.
                ssize_t n = ::write(fds_[1], data.data() + done, data.size() - done);
                // The child leaves through _exit, so it does not run the exit handlers copied from
                // the parent or flush the parent's buffered output a second time.
                if (n <= 0)
                    ::_exit(1);
                done += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds_[1]);
        // By now the parent has closed its copy of the write end. Left open, it would keep read
        // from ever reporting the end of the input.
        stdin_.emplace(0, fds_[0]);
    }
    ~fed_stdin()
    {
        // Both descriptors for the read end must go before waitpid. With one still open, a child
        // blocked on a full pipe would neither continue nor get SIGPIPE, and the wait would not
        // end.
        stdin_.reset();
        ::close(fds_[0]);  // a writer still writing gets SIGPIPE and ends
        int status;
        ::waitpid(writer_, &status, 0);
    }
    int fds_[2];
    pid_t writer_;
    // Optional because the redirection can start only once the pipe exists, and has to end at a
    // chosen point in the destructor.
    std::optional<redirect_fd> stdin_;
};

// SIGALRM arrives every 50 ms without SA_RESTART, so a blocked call returns
// EINTR. The old handler is put back afterwards.
struct interrupting_timer {
    interrupting_timer()
    {
        struct sigaction sa {};
        // The handler does nothing but has to exist: an ignored signal would not interrupt the
        // call, and the default action would end the process.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGALRM, &sa, &old_);
        // The signal repeats because the first one may arrive before the call under test has
        // blocked; a later one then interrupts it.
        itimerval t{{0, 50000}, {0, 50000}};
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~interrupting_timer()
    {
        // A zero value stops the timer. This comes before the old handler is put back, since a
        // late SIGALRM meeting the default action would end the process.
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &old_, nullptr);
    }
    struct sigaction old_;
};

// Ignores one signal for a scope, so that the system call reports an error number where the signal
// would otherwise end the process.
struct ignored_signal {
    explicit ignored_signal(int sig) : sig_(sig) { old_ = std::signal(sig, SIG_IGN); }
    ~ignored_signal() { std::signal(sig_, old_); }
    int sig_;
    void (*old_)(int);
};

// A soft resource limit for one scope.
struct soft_limit {
    soft_limit(int resource, rlim_t value) : resource_(resource)
    {
        ::getrlimit(resource, &old_);
        // Starts from the present limits and changes only the soft one. The hard limit stays, so
        // the destructor can raise the soft limit again without privileges.
        rlimit r = old_;
        r.rlim_cur = value;
        ::setrlimit(resource, &r);
    }
    ~soft_limit() { ::setrlimit(resource_, &old_); }
    int resource_;
    rlimit old_;
};

// Compares device and inode together, because an inode number is unique only within one file
// system. A descriptor that fstat rejects counts as not the same.
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- open_file ----------------------------------------------------------

TEST(OpenFile, DashIsADuplicateOfTheStandardStream)
{
    scratch_dir dir;
    std::string in = dir / "in", out = dir / "out";
    write_file(in, "x");
    int in_fd = ::open(in.c_str(), O_RDONLY);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600);
    {
        redirect_fd r0(0, in_fd), r1(1, out_fd);
        {
            unique_fd r = open_file("-", O_RDONLY | O_NOFOLLOW, 0);
            // The output file exists already, so O_EXCL would fail with EEXIST if these flags
            // reached a real open. For "-" only the direction matters.
            unique_fd w = open_file("-", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            EXPECT_NE(r.get(), 0);
            EXPECT_NE(w.get(), 1);
            // A duplicate has its own number but refers to the same open file, which is why
            // numbers are compared above and files here.
            EXPECT_TRUE(same_file(r.get(), 0));
            EXPECT_TRUE(same_file(w.get(), 1));
        }
        // Closing the duplicates leaves the standard streams open.
        EXPECT_NE(::fcntl(0, F_GETFD), -1);
        EXPECT_NE(::fcntl(1, F_GETFD), -1);
    }
    ::close(in_fd);
    ::close(out_fd);
}

TEST(OpenFile, OnlyADashNamesAStandardStreamAndItsDirectionIsTheOpens)
{
    EXPECT_EQ(standard_stream("-", O_RDONLY | O_NOFOLLOW), STDIN_FILENO);
    // Only the access mode counts: the creation flags beside O_WRONLY do not change the answer.
    EXPECT_EQ(standard_stream("-", O_WRONLY | O_CREAT | O_TRUNC), STDOUT_FILENO);
    // Near misses, among them other spellings of a file called "-". The result -1 means that the
    // name is an ordinary path.
    for (const char* file : {"./-", "--", "- ", "", "-/"}) {
        EXPECT_EQ(standard_stream(file, O_RDONLY), -1) << file;
        EXPECT_EQ(standard_stream(file, O_WRONLY), -1) << file;
    }
}

TEST(OpenFile, DupFailsWhenTheStandardStreamIsClosed)
{
    // Keeps standard input reachable while descriptor 0 is closed. It is put back before the first
    // check, so a failed assertion cannot leave later tests without it.
    int saved = ::dup(0);
    ::close(0);
    auto f = caught([] { open_file("-", O_RDONLY | O_NOFOLLOW, 0); });
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->form, failure_form::system);
    EXPECT_EQ(f->sys_errno, EBADF);
    EXPECT_EQ(failure_text(*f, "kivo"), sys_text("dup failed", EBADF));
}

TEST(OpenFile, OpenFailuresNameThePathAndDirection)
{
    scratch_dir dir;
    std::string missing = dir / "missing";
    std::string in_missing_dir = dir / "no/such";
    EXPECT_EQ(failure_of([&] { open_file(missing.c_str(), O_RDONLY | O_NOFOLLOW, 0); }),
              sys_text("can't open " + missing + " for reading", ENOENT));
    EXPECT_EQ(failure_of([&] { open_file(in_missing_dir.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); }),
              sys_text("can't open " + in_missing_dir + " for writing", ENOENT));
    // Opening for writing may create the file itself but not the directories leading to it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(OpenFile, DirectoriesAreRefused)
{
    scratch_dir dir;
    std::string d = dir / "d";
    ::mkdir(d.c_str(), 0700);
    // open accepts a directory for reading, so read_all has to refuse it itself, with a plain
    // message and no errno text. For writing, open fails with EISDIR and the report is a system
    // one.
    EXPECT_EQ(failure_of([&] { read_all(d.c_str(), secrecy::none); }), "kivo: not a valid file: " + d + "\n");
    EXPECT_EQ(failure_of([&] { open_file(d.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666); }),
              sys_text("can't open " + d + " for writing", EISDIR));

    // A directory on standard input is named "-".
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    {
        redirect_fd r0(0, fd);
        EXPECT_EQ(failure_of([] { read_all("-", secrecy::none); }), "kivo: not a valid file: -\n");
    }
    ::close(fd);
}

TEST(OpenFile, FinalSymbolicLinkIsNeverFollowed)
{
    scratch_dir dir;
    std::string target = dir / "target", link = dir / "link";
    write_file(target, "secret");
    ::symlink(target.c_str(), link.c_str());

    // ELOOP is what open returns for a final link under O_NOFOLLOW. read_all takes no flags from
    // its caller, so this also shows that it asks for that flag itself.
    EXPECT_EQ(failure_of([&] { read_all(link.c_str(), secrecy::none); }),
              sys_text("can't open " + link + " for reading", ELOOP));
    EXPECT_EQ(failure_of([&] { open_file(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666); }),
              sys_text("can't open " + link + " for writing", ELOOP));
    EXPECT_EQ(read_file(target), "secret");  // not truncated through the link
}

TEST(OpenFile, SymbolicLinkEarlierInThePathIsFollowed)
{
    scratch_dir dir;
    ::mkdir((dir / "real").c_str(), 0700);
    write_file(dir / "real/file", "through");
    ::symlink((dir / "real").c_str(), (dir / "alias").c_str());
    // O_NOFOLLOW looks only at the last component. Here that is a regular file, and the link
    // before it is resolved as usual.
    std::string path = dir / "alias/file";
    heap_buffer b = read_all(path.c_str(), secrecy::none);
    EXPECT_EQ(std::string(b.text()), "through");
}

TEST(OpenFile, ExclusiveCreateRefusesAnyExistingEntry)
{
    scratch_dir dir;
    std::string existing = dir / "existing", dangling = dir / "dangling", nowhere = dir / "nowhere";
    write_file(existing, "keep me");
    ::symlink(nowhere.c_str(), dangling.c_str());
    for (const std::string& p : {existing, dangling}) {
        // With O_CREAT and O_EXCL a symbolic link counts as an existing entry even when it points
        // nowhere, so both paths give EEXIST.
        auto f = caught([&] { open_file(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600); });
        ASSERT_TRUE(f) << p;
        EXPECT_EQ(failure_text(*f, "kivo"), sys_text("can't open " + p + " for writing", EEXIST));
    }
    EXPECT_EQ(read_file(existing), "keep me");
    EXPECT_FALSE(std::filesystem::exists(nowhere));  // the dangling link's target is not created
}

TEST(OpenFile, NewFileGetsItsModeReducedByTheMask)
{
    scratch_dir dir;
    // The mask belongs to the whole process, so it is set to a known value and put back once the
    // files are made.
    mode_t old = ::umask(022);
    std::string a = dir / "a", b = dir / "b";
    { unique_fd fd = open_file(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600); }
    { unique_fd fd = open_file(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666); }
    ::umask(old);
    struct stat sa, sb;
    ::stat(a.c_str(), &sa);
    ::stat(b.c_str(), &sb);
    EXPECT_EQ(sa.st_mode & 0777, 0600u);
    // 0666 without the bits of 022 leaves 0644, while 0600 above has no bits that the mask could
    // take away.
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

// ---- read_all -------------------------------------------------------------

TEST(ReadAll, EmptyFileGivesOneZeroByte)
{
    scratch_dir dir;
    std::string p = dir / "empty";
    write_file(p, "");
    heap_buffer b = read_all(p.c_str(), secrecy::none);
    EXPECT_EQ(b.size(), 0u);
    // An empty input still owns a block that holds the closing zero byte. A null data() is what a
    // buffer shows after wipe.
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.data()[0], 0);
}

TEST(ReadAll, ZeroBytesComeBackWholeAndCounted)
{
    scratch_dir dir;
    std::string p = dir / "zeros";
    // The length is passed because the constructor would otherwise stop at the first zero byte.
    std::string content("a\0b\0\0c", 6);
    write_file(p, content);
    heap_buffer b = read_all(p.c_str(), secrecy::none);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), content);
    // The zero byte after the content is not counted in size(), but it must be there for text().
    EXPECT_EQ(b.data()[6], 0);
    EXPECT_STREQ(b.text(), "a");  // as text it ends at the first zero byte
}

TEST(ReadAll, StandardInputIsReadToItsEndThroughEveryEnlargement)
{
    // 65536 bytes fill the first buffer exactly, so the end is found only
    // after an enlargement; the larger inputs double it several times.
    for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{600001}}) {
        // Doubling from 65536, the 600001 bytes need four enlargements, up to 1048576. Content
        // copied wrongly at one of these steps would differ from the pattern.
        std::string data = pattern(n);
        fed_stdin feed(data);
        heap_buffer b = read_all("-", secrecy::none);
        ASSERT_EQ(b.size(), n);
        EXPECT_EQ(std::memcmp(b.data(), data.data(), n), 0) << n;
        // With n = 0 the memcmp above compares nothing, so this is the only check of the buffer's
        // content in that case.
        EXPECT_EQ(b.data()[n], 0);
    }
}

TEST(ReadAll, RegularFileLimitIsExactlyTwoToThe30)
{
    scratch_dir dir;
    std::string at = dir / "at-limit", over = dir / "over-limit";
    {
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_input)), 0);  // sparse
        // The mark in the last byte shows that reading went right up to the limit; the hole before
        // it reads as zeros.
        ASSERT_EQ(::pwrite(fd, "z", 1, static_cast<off_t>(max_input - 1)), 1);
        ::close(fd);
        fd = ::open(over.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_input + 1)), 0);
        ::close(fd);
    }
    // The limit itself is still allowed: one byte more is refused, while the file of exactly
    // max_input bytes is read below.
    EXPECT_EQ(failure_of([&] { read_all(over.c_str(), secrecy::none); }),
              "kivo: msg too large in " + over + "\n");

    heap_buffer b = read_all(at.c_str(), secrecy::none);
    ASSERT_EQ(b.size(), max_input);
    EXPECT_EQ(b.data()[max_input - 1], 'z');
    EXPECT_EQ(b.data()[max_input], 0);
}

TEST(ReadAll, InterruptedReadIsFatal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "partial", 7), 7);  // the write end stays open: the next read blocks
    std::optional<failure> f;
    {
        redirect_fd r0(0, fds[0]);
        interrupting_timer timer;
        // The first read returns the 7 bytes and the second blocks until the timer's signal. A
        // loop that retried on EINTR would never come back, since no more data arrives and the
        // write end stays open.
        f = caught([] { read_all("-", secrecy::none); });
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sys_errno, EINTR);
    EXPECT_EQ(failure_text(*f, "kivo"), sys_text("read from -", EINTR));
}

TEST(ReadAll, WhatWasReadIsWipedWhenTheBufferMovesAndWhenAReadFails)
{
    // An input may be a secret: the block left behind by an enlargement, and
    // the bytes already read when a read fails, are wiped before they are freed.
    std::string data = "secret:" + pattern(70000);
    {
        // Declared first and therefore destroyed last, so it is already recording when the buffer
        // grows and still recording when the buffer goes.
        wipe_log log;
        fed_stdin feed(data);
        // The input has 70007 bytes and outgrows the first block of 65536. It is read as
        // secrecy::none, yet the block left behind has to be wiped all the same.
        heap_buffer b = read_all("-", secrecy::none);
        ASSERT_EQ(b.size(), data.size());
        EXPECT_TRUE(log.wiped_starting_with(data.substr(0, 256)));
        bool first_block_wiped = false;
        for (const auto& w : log.buffers())
            first_block_wiped |= w.size == 65536;
        EXPECT_TRUE(first_block_wiped);
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "partial secret", 14), 14);
    std::optional<failure> f;
    {
        wipe_log log;
        {
            redirect_fd r0(0, fds[0]);
            interrupting_timer timer;
            f = caught([] { read_all("-", secrecy::none); });
        }
        // Checked after read_all has thrown: the 14 bytes had been read by then, and unwinding
        // must wipe them although no buffer was returned.
        EXPECT_TRUE(log.wiped_starting_with("partial secret"));
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sys_errno, EINTR);
}

TEST(ReadAll, ASecretInputIsWipedWhenItsBufferGoesAndOnlyThen)
{
    scratch_dir dir;
    std::string p = dir / "input";
    write_file(p, "the input itself");
    // The ways a buffer can give up its block: leaving its scope, an explicit wipe, a release that
    // skips wiping on purpose, and another buffer being moved over it.
    enum class end { scope, wipe, free_unwiped, moved_over };
    struct {
        secrecy kind;
        end how;
        // Whether the content must show up in the log. Only secret buffers are wiped, so for
        // secrecy::none even wipe() releases the block without an entry.
        bool wiped;
    } cases[] = {
        {secrecy::secret, end::scope, true},         {secrecy::secret, end::wipe, true},
        {secrecy::secret, end::moved_over, true},    {secrecy::secret, end::free_unwiped, false},
        {secrecy::none, end::scope, false},          {secrecy::none, end::wipe, false},
    };
    for (const auto& c : cases) {
        // A new log for each case, so a wipe from an earlier row cannot satisfy a later one.
        wipe_log log;
        {
            heap_buffer b = read_all(p.c_str(), c.kind);
            if (c.how == end::wipe) {
                b.wipe();
                EXPECT_EQ(b.data(), nullptr);
                // Asked before the scope ends, so the wiping must have happened in wipe() itself
                // and not in the destructor.
                EXPECT_EQ(log.wiped_starting_with("the input itself"), c.wiped);
            } else if (c.how == end::free_unwiped) {
                b.free_unwiped();
            } else if (c.how == end::moved_over) {
                // The assignment has to dispose of the old block by the old buffer's secrecy, not
                // by that of the empty buffer moved in.
                b = heap_buffer();
            }
        }
        EXPECT_EQ(log.wiped_starting_with("the input itself"), c.wiped)
            << (c.kind == secrecy::secret ? "secret " : "not secret ") << static_cast<int>(c.how);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
// Reads the VmSize line of /proc: substr(7) drops the label, stoull skips the blanks and stops at
// the unit, and the count in kB times 1024 gives bytes.
rlim_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}
}  // namespace

TEST(ReadAll, FirstBufferThatCannotBeAllocated)
{
    scratch_dir dir;
    std::string p = dir / "big";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, 512 << 20), 0);
    ::close(fd);
    std::optional<failure> f;
    {
        // The limit is set relative to what the process uses already. 64 MiB of room is enough for
        // small allocations but not for the 512 MiB that the file asks for. The scope lifts the
        // limit before the checks build their strings.
        soft_limit as(RLIMIT_AS, address_space_in_use() + (64 << 20));
        f = caught([&] { read_all(p.c_str(), secrecy::none); });
    }
    ASSERT_TRUE(f);
    // The message names the size requested, which is the file size plus 2: 536870914 bytes.
    EXPECT_EQ(failure_text(*f, "kivo"), sys_text("malloc " + std::to_string((512 << 20) + 2), ENOMEM));
}

TEST(ReadAll, BufferThatCannotBeEnlarged)
{
    std::optional<failure> f;
    {
        // Comes before the limit because the pattern itself takes 256 MiB, and because the child
        // should not inherit the limit. The temporary string is gone again when the next line
        // measures the address space.
        fed_stdin feed(pattern(size_t{256} << 20));
        soft_limit as(RLIMIT_AS, address_space_in_use() + (32 << 20));
        f = caught([] { read_all("-", secrecy::none); });
    }
    ASSERT_TRUE(f);
    // A plain report without errno text, unlike the failed first allocation. 256 MiB of input is
    // far more than the 32 MiB of room, so growth must fail before the input ends.
    EXPECT_EQ(failure_text(*f, "kivo"), "kivo: realloc\n");
}
#endif

// ---- write_all ----------------------------------------------------------

TEST(WriteAll, WritesEveryByte)
{
    scratch_dir dir;
    std::string p = dir / "out";
    std::string data = pattern(300000);
    {
        // The inner scope closes the descriptor before the file is read back.
        unique_fd fd = open_file(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        write_all(fd.get(), data.data(), data.size(), p.c_str());
    }
    EXPECT_EQ(read_file(p), data);
}

TEST(WriteAll, ZeroLengthMakesNoWriteCall)
{
    // A call on a descriptor that is not open would fail.
    EXPECT_EQ(failure_of([] { write_all(-1, "x", 0, "nowhere"); }), "(no failure)");
    // The counterpart to the line above: the same descriptor with one byte does fail, so the
    // earlier success really means that no call was made.
    EXPECT_EQ(failure_of([] { write_all(-1, "x", 1, "nowhere"); }), sys_text("write to nowhere", EBADF));
}

TEST(WriteAll, FailedWriteNamesThePath)
{
    // Linux provides this device for such cases: it opens normally, and a write to it fails with
    // ENOSPC.
    unique_fd fd = open_file("/dev/full", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    EXPECT_EQ(failure_of([&] { write_all(fd.get(), "abc", 3, "/dev/full"); }),
              sys_text("write to /dev/full", ENOSPC));
}

TEST(WriteAll, ShortWriteIsContinued)
{
    // With a file size limit of 1000 bytes the first write stops short at
    // 1000; only a second call for the rest meets the limit and fails.
    scratch_dir dir;
    std::string p = dir / "out";
    std::string data = pattern(3000);
    std::optional<failure> f;
    {
        unique_fd fd = open_file(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        // Without this the write beyond the limit would raise SIGXFSZ and end the process;
        // ignored, it lets the call return EFBIG.
        ignored_signal no_sigxfsz(SIGXFSZ);
        // The limit holds for every file the process writes, so it is confined to this scope and
        // gone before results are printed.
        soft_limit fsize(RLIMIT_FSIZE, 1000);
        f = caught([&] { write_all(fd.get(), data.data(), data.size(), p.c_str()); });
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(failure_text(*f, "kivo"), sys_text("write to " + p, EFBIG));
    // The first call wrote 1000 of the 3000 bytes. They stay in the file, since write_all does not
    // undo what it has written before it fails.
    EXPECT_EQ(read_file(p), data.substr(0, 1000));
}

TEST(WriteAll, InterruptedWriteIsFatal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    // Fills the pipe until a write would have to wait. O_NONBLOCK turns that wait into -1, which
    // ends the loop.
    while (::write(fds[1], fill, sizeof fill) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // full and blocking: the next write waits
    std::optional<failure> f;
    {
        interrupting_timer timer;
        // With the pipe full even one byte has to wait, so the signal arrives while write is
        // blocked and nothing has been written.
        f = caught([&] { write_all(fds[1], "x", 1, "-"); });
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(f);
    EXPECT_EQ(failure_text(*f, "kivo"), sys_text("write to -", EINTR));
}

TEST(CloseOutput, ClosesTheDescriptor)
{
    scratch_dir dir;
    std::string p = dir / "out";
    unique_fd fd = open_file(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    // Noted before the move, since fd no longer knows the number afterwards. Nothing is opened
    // before the last check, so the number cannot have been taken again.
    int raw = fd.get();
    close_output(std::move(fd), p.c_str());
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// ---- default_path and make_key_directory -----------------------------------

namespace {
// A directory path of exactly `length` characters under `base`, created.
std::string make_long_dir(const std::string& base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        size_t left = length - path.size();
        // One character of what is left goes to the slash. 200 keeps each name below the usual
        // limit of 255 bytes for one component.
        size_t segment = std::min<size_t>(200, left - 1);
        // With 202 characters left, a segment of 200 would leave 1, enough only for a slash.
        // Shortened to 199 it leaves 2, a slash and one letter. For this to work, base must be at
        // least two characters shorter than length.
        if (left - (segment + 1) == 1)
            --segment;  // never leave room for a "/" alone
        path.push_back('/');
        path.append(segment, 'h');
        ::mkdir(path.c_str(), 0700);
    }
    return path;
}
}  // namespace

TEST(DefaultPath, NamesAFileInTheKeyDirectory)
{
    scratch_dir dir;
    ::mkdir((dir / ".kivo").c_str(), 0700);
    env_var home("HOME", dir.path().c_str());
    // Each path is the caller's own: a later call leaves an earlier one as it was.
    std::string p = default_path("seckey");
    std::string q = default_path("pubkeyring");
    EXPECT_EQ(p, dir / ".kivo/seckey");
    EXPECT_EQ(q, dir / ".kivo/pubkeyring");
}

TEST(DefaultPath, HomeIsUsedUnchanged)
{
    scratch_dir dir;
    ::mkdir((dir / ".kivo").c_str(), 0700);
    std::string slashed = dir.path().string() + "/";
    env_var home("HOME", slashed.c_str());
    // The doubled slash shows that HOME is joined as it stands, without being tidied; the system
    // treats both slashes as one.
    EXPECT_EQ(default_path("pubkey"), slashed + "/.kivo/pubkey");
}

TEST(DefaultPath, KeyDirectoryMayBeASymbolicLinkToADirectory)
{
    scratch_dir dir;
    ::mkdir((dir / "keys").c_str(), 0700);
    ::symlink((dir / "keys").c_str(), (dir / ".kivo").c_str());
    env_var home("HOME", dir.path().c_str());
    // Unlike a final link in open_file, a linked key directory is accepted, and the path returned
    // keeps the link's name instead of its target.
    EXPECT_EQ(default_path("seckey"), dir / ".kivo/seckey");
}

TEST(DefaultPath, RefusesWhenThereIsNoKeyDirectory)
{
    // A missing key directory is reported as a usage error, so the message has no program name and
    // the usage text follows it.
    const std::string expected = "Can't use default files without ~/.kivo\n" + std::string(usage_text);
    scratch_dir dir;
    {
        env_var home("HOME", dir.path().c_str());
        auto f = caught([] { default_path("seckey"); });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->form, failure_form::usage_error);
        EXPECT_EQ(failure_text(*f, "kivo"), expected);
    }
    // Something other than a directory, even a link to a file, is refused too.
    write_file(dir / "file", "");
    ::mkdir((dir / "filehome").c_str(), 0700);
    write_file(dir / "filehome/.kivo", "");
    ::mkdir((dir / "linkhome").c_str(), 0700);
    ::symlink((dir / "file").c_str(), (dir / "linkhome/.kivo").c_str());
    for (const char* h : {"filehome", "linkhome"}) {
        env_var home("HOME", (dir / h).c_str());
        EXPECT_EQ(failure_of([] { default_path("seckey"); }), expected) << h;
    }
}

TEST(DefaultPath, HomeUnset)
{
    // A null value stands for no HOME at all, which is reported differently from a HOME without a
    // key directory.
    env_var home("HOME", nullptr);
    EXPECT_EQ(failure_of([] { default_path("seckey"); }), "kivo: can't find HOME\n");
    EXPECT_EQ(failure_of([] { make_key_directory(); }), "kivo: can't find HOME\n");
}

TEST(DefaultPath, HomeTooLongIsRefusedNotTruncated)
{
    scratch_dir dir;
    // "%s/.kivo/pubkeyring" is HOME + 17 characters: 1006 fits in 1024 bytes
    // with the terminating zero, 1007 does not.
    std::string fits = make_long_dir(dir.path().string(), 1006);
    std::string too_long = fits + "h";
    ::mkdir(too_long.c_str(), 0700);
    ::mkdir((fits + "/.kivo").c_str(), 0700);
    ::mkdir((too_long + "/.kivo").c_str(), 0700);
    {
        env_var home("HOME", fits.c_str());
        std::string p = default_path("pubkeyring");
        // 1006 + 17 = 1023 characters, and the terminating zero makes 1024.
        EXPECT_EQ(p.size(), 1023u);
        EXPECT_EQ(p, fits + "/.kivo/pubkeyring");
    }
    {
        env_var home("HOME", too_long.c_str());
        // The limit applies to the finished path, not to HOME alone: with the shorter name the
        // same HOME gives 1007 + 13 = 1020 characters and passes.
        EXPECT_EQ(default_path("pubkey"), too_long + "/.kivo/pubkey");
        EXPECT_EQ(failure_of([] { default_path("pubkeyring"); }), "kivo: HOME too long\n");
    }
    // This directory is never created. Getting the length message and not the one about ~/.kivo
    // shows that the length is checked before the directory is looked for.
    std::string huge = "/" + std::string(2000, 'h');
    env_var home("HOME", huge.c_str());
    EXPECT_EQ(failure_of([] { default_path("seckey"); }), "kivo: HOME too long\n");
    EXPECT_EQ(failure_of([] { make_key_directory(); }), "kivo: HOME too long\n");
}

TEST(MakeKeyDirectory, CreatesItPrivate)
{
    scratch_dir dir;
    env_var home("HOME", dir.path().c_str());
    mode_t old = ::umask(022);
    make_key_directory();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir / ".kivo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0700 passes the mask 022 unchanged. A directory asked for with 0777 would show as 0755 here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MakeKeyDirectory, AnExistingEntryIsLeftAlone)
{
    scratch_dir dir;
    ::mkdir((dir / "a").c_str(), 0700);
    ::mkdir((dir / "a/.kivo").c_str(), 0755);
    write_file(dir / "a/.kivo/seckey", "k");
    ::mkdir((dir / "b").c_str(), 0700);
    write_file(dir / "b/.kivo", "not a directory");
    {
        env_var home("HOME", (dir / "a").c_str());
        make_key_directory();
    }
    {
        env_var home("HOME", (dir / "b").c_str());
        // mkdir reports EEXIST for a file of that name just as for a directory, and
        // make_key_directory does not tell the two apart.
        make_key_directory();  // passes; default_path refuses it later
        EXPECT_EQ(failure_of([] { default_path("seckey"); }),
                  "Can't use default files without ~/.kivo\n" + std::string(usage_text));
    }
    struct stat st;
    ::stat((dir / "a/.kivo").c_str(), &st);
    // 0755 differs from the 0700 of a new directory, so a mode changed on an existing one would be
    // noticed.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(dir / "a/.kivo/seckey"), "k");
    EXPECT_EQ(read_file(dir / "b/.kivo"), "not a directory");
}

TEST(MakeKeyDirectory, OtherFailuresAreSystemErrors)
{
    scratch_dir dir;
    std::string home_path = dir / "no/such/home";
    env_var home("HOME", home_path.c_str());
    // Only one level is created, so a missing HOME gives ENOENT. Of the failures tried here, only
    // an entry that already exists is passed over.
    EXPECT_EQ(failure_of([] { make_key_directory(); }), sys_text("Unable to create ~/.kivo", ENOENT));
}
