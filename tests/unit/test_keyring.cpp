#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/wiped.hpp"
#include "cli/report.hpp"
#include "keys/armor.hpp"
#include "cli/keyfiles.hpp"
#include "keys/keyring.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

const std::string begin_line = "-----BEGIN KIVO PUBLIC KEY-----\n";
const std::string end_line = "-----END KIVO PUBLIC KEY-----\n";

// A record for each number; the number also stands in its fingerprint.
pubkey make_key(uint32_t seed)
{
    pubkey key;
    auto bytes = bytes_of(key);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    for (size_t i = 0; i < 4; ++i)
        key.fingerprint[i] = static_cast<uint8_t>(seed >> (24 - 8 * i));
    return key;
}

std::string b64_of(std::span<const uint8_t> data)
{
    std::vector<char> text(b64_encoded_length(data.size()) + 1);
    ptrdiff_t n = b64_encode(data, text);
    return std::string(text.data(), static_cast<size_t>(n));
}

// Base64 in lines of 76, as the block writer lays it out.
std::string b64_lines(std::span<const uint8_t> data)
{
    std::string text = b64_of(data), lines;
    for (size_t i = 0; i < text.size(); i += 76)
        lines += text.substr(i, 76) + "\n";
    return lines;
}

// A block with `ident_line` as its second line (line end included) and
// `body` between it and the END line.
std::string raw_block(const std::string& ident_line, const std::string& body)
{
    return begin_line + ident_line + body + end_line;
}

std::string block(const std::string& ident, const pubkey& key)
{
    return raw_block("ident:" + ident + "\n", b64_lines(bytes_of(key)));
}

// The text with every line feed made a carriage return and a line feed: a
// key file saved with CR LF line ends.
std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool same(const pubkey& a, const pubkey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class Keyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir((home_ + "/.kivo").c_str(), 0700), 0);
    }

    // A new run, which loads the keyring afresh.
    void new_run() { ring_ = run_keyring{}; }

    std::string ring_path() const { return home_ + "/.kivo/pubkeyring"; }

    void write_ring(const std::string& text) const
    {
        std::ofstream out(ring_path(), std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good());
    }

    // Looks `ident` up and returns the key found.
    pubkey lookup(const std::string& ident)
    {
        pubkey out{};
        find_public_key(nullptr, ident.c_str(), out, ring_);
        return out;
    }

    // Looks `ident` up expecting a failure; checks that the caller's buffer
    // was left alone and returns the report as `main` would print it.
    std::string lookup_failure(const std::string& ident, const char* path = nullptr)
    {
        pubkey out;
        std::memset(&out, 0xa5, sizeof out);
        pubkey untouched = out;
        try {
            find_public_key(path, ident.c_str(), out, ring_);
        } catch (const failure& f) {
            EXPECT_TRUE(same(out, untouched)) << "output filled on failure";
            return failure_text(f, "kivo");
        }
        ADD_FAILURE() << "lookup of " << ident << " succeeded";
        return {};
    }

    scratch_dir dir_;
    run_keyring ring_;
    std::string home_ = dir_.path().string();
    env_var home_variable_{"HOME", home_.c_str()};
};

// Blocks exactly as key generation writes them, joined with every kind of
// line that may stand between blocks: none, empty lines, and a line whose
// first byte is a zero byte.
TEST_F(Keyring, JoinedKeyFilesLoadEveryKey)
{
    const char* names[] = {"alice", "bob", "carol", "dave"};
    const std::string separators[] = {"\n", "", "\n\n", std::string("\0 not text\n", 11), "\n"};
    std::string ring = separators[0];
    for (int i = 0; i < 4; ++i) {
        std::string file = home_ + "/" + names[i] + ".pub";
        pubkey key = make_key(static_cast<uint32_t>(i));
        kivo_test::write_block_file(file.c_str(), "PUBLIC KEY", bytes_of(key), names[i], output_kind::new_file, 0666);
        std::ifstream in(file, std::ios::binary);
        ring += std::string(std::istreambuf_iterator<char>(in), {}) + separators[i + 1];
    }
    write_ring(ring);
    for (int i = 3; i >= 0; --i)
        EXPECT_TRUE(same(lookup(names[i]), make_key(static_cast<uint32_t>(i)))) << names[i];
}

// Key files saved with CR LF line ends, or without the final line feed, as
// `cat key.pub >> ~/.kivo/pubkeyring` joins them: a line ends in LF or
// CR LF, a blank line may have either, and the last END line may end the
// file after its CR or with nothing.
TEST_F(Keyring, KeyFilesSavedWithOtherLineEndsJoin)
{
    const std::string alice = block("alice", make_key(1)), bob = block("bob", make_key(2));
    const std::string chop = alice.substr(0, alice.size() - 1);  // without its final line feed
    const std::string crlf_chop = crlf(alice).substr(0, crlf(alice).size() - 1);  // "...-----\r"
    const std::string rings[] = {
        crlf(bob) + crlf(alice),
        crlf(bob + "\n" + alice + "\n"),
        bob + chop,
        crlf(bob) + crlf_chop,
        crlf(bob) + crlf(alice).substr(0, crlf(alice).size() - 2),
        "\r\n" + crlf(bob) + "\n" + chop,
        bob + "\r\n" + crlf(alice) + "\n",
    };
    for (const auto& ring : rings) {
        SCOPED_TRACE(ring);
        new_run();
        write_ring(ring);
        EXPECT_TRUE(same(lookup("alice"), make_key(1)));
        EXPECT_TRUE(same(lookup("bob"), make_key(2)));
    }
}

// What a line end may be does not widen the lines themselves: the marker
// lines stay exact, only an END line may end the file, and a key file
// appended to one that lacks its final line feed glues the END line and the
// next BEGIN line into base64 text.
TEST_F(Keyring, OtherLineEndsDoNotWidenTheLines)
{
    const std::string alice = block("alice", make_key(1)), bob = block("bob", make_key(2));
    const std::string body = b64_lines(bytes_of(make_key(2)));
    struct {
        std::string text, report;
    } cases[] = {
        {bob.substr(0, bob.size() - 1) + alice, "invalid keyring b64 encoding"},
        {crlf(bob).substr(0, crlf(bob).size() - 2) + crlf(alice), "invalid keyring b64 encoding"},
        {crlf(bob).substr(0, crlf(bob).size() - 1) + crlf(alice), "invalid keyring b64 encoding"},
        {"-----BEGIN KIVO PUBLIC KEY-----\r", "invalid keyring line: -----BEGIN KIVO PUBLIC KEY-----\\x0d"},
        {"-----BEGIN KIVO PUBLIC KEY-----\r\r\n" + crlf(bob).substr(33),
         "invalid keyring line: -----BEGIN KIVO PUBLIC KEY-----\\x0d\\x0d"},
        {"-----BEGIN KIVO PUBLIC KEY-----\n\r\n" + bob.substr(32), "no ident found: \\x0d"},
        {"\r\r\n", "invalid keyring line: \\x0d\\x0d"},
        {"\r", "invalid keyring line: \\x0d"},
        {" \r\n", "invalid keyring line:  \\x0d"},
        {raw_block("ident:bob\n", body).substr(0, 32 + 10 + body.size()) + "-----END KIVO PUBLIC KEY-----\r\r\n",
         "premature pubkeyring EOF"},
        {raw_block("ident:bob\n", body).substr(0, 32 + 10 + body.size()) + "-----END KIVO PUBLIC KEY-----\rx",
         "premature pubkeyring EOF"},
        {raw_block("ident:bob\n", body).substr(0, 32 + 10 + body.size()) + "-----END KIVO PUBLIC KEY----",
         "premature pubkeyring EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        new_run();
        write_ring(alice + c.text);
        EXPECT_EQ(lookup_failure("alice"), "kivo: " + c.report + "\n");
    }
}

TEST_F(Keyring, FirstMatchingEntryWins)
{
    write_ring(block("bob", make_key(1)) + block("alice", make_key(2)) + block("alice", make_key(3)));
    EXPECT_TRUE(same(lookup("alice"), make_key(2)));
    EXPECT_TRUE(same(lookup("bob"), make_key(1)));
}

// The identity is the first run of non-white characters after "ident:", at
// most 63 of them, and is compared whole and case for case.
TEST_F(Keyring, IdentitiesAreScannedAndComparedWhole)
{
    const std::string long_name(70, 'n');
    struct {
        std::string ident_line, sought;
        bool found;
    } cases[] = {
        {"ident:   bob and more\n", "bob", true},
        {"ident:   bob and more\n", "bob and more", false},
        {"ident:\tcarol\r\n", "carol", true},
        {"ident:carol\tthe third\n", "carol", true},
        {"ident:" + long_name + "\n", long_name.substr(0, 63), true},
        {"ident:" + long_name + "\n", long_name, false},
        {"ident:" + long_name + "\n", long_name.substr(0, 62), false},
        {"ident:Alice\n", "alice", false},
        {"ident:alice\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ident_line + " / " + c.sought);
        new_run();
        write_ring(raw_block(c.ident_line, b64_lines(bytes_of(make_key(7)))));
        if (c.found)
            EXPECT_TRUE(same(lookup(c.sought), make_key(7)));
        else
            EXPECT_EQ(lookup_failure(c.sought), "kivo: unable to find a pubkey for " + c.sought + "\n");
    }
}

// Everything between the ident line and the END line is base64 text, empty
// lines and white space included.
TEST_F(Keyring, BodyLayoutsAccepted)
{
    pubkey key = make_key(9);
    std::string text = b64_of(bytes_of(key));
    const std::string bodies[] = {
        "\n" + b64_lines(bytes_of(key)) + "\n\n",
        text + "\n",
        text.substr(0, 10) + "\n \t\n" + text.substr(10, 50) + "\r\n" + text.substr(60) + "\n",
        // a zero byte ends the text of its line, but not the line
        text.substr(0, 60) + std::string(1, '\0') + "not base64!\n" + text.substr(60) + "\n",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        new_run();
        write_ring(raw_block("ident:alice\n", body));
        EXPECT_TRUE(same(lookup("alice"), key));
    }
    // The END line must be exact: one with a blank before its line end is
    // base64 text, so the block never ends.
    new_run();
    write_ring(begin_line + "ident:alice\n" + b64_lines(bytes_of(key)) + "-----END KIVO PUBLIC KEY----- \n");
    EXPECT_EQ(lookup_failure("alice"), "kivo: premature pubkeyring EOF\n");
}

// The joined base64 text holds 1023 characters; what comes after is dropped
// without a word.
TEST_F(Keyring, Base64BeyondCapacityIsDropped)
{
    pubkey key = make_key(4);
    std::string lines = b64_lines(bytes_of(key));  // 104 characters in two lines
    ASSERT_EQ(lines.size(), 106u);
    struct {
        std::string body;
        bool found;
    } cases[] = {
        // exactly 1023 characters, then text that would not decode
        {lines + std::string(916, ' ') + "\n" + "!!!!\n", true},
        // 1022, so the first "!" is kept
        {lines + std::string(915, ' ') + "\n" + "!!!!\n", false},
        // the key itself beyond the first 1023 characters
        {std::string(1030, ' ') + "\n" + lines, false},
    };
    for (const auto& c : cases) {
        new_run();
        write_ring(raw_block("ident:alice\n", c.body));
        if (c.found)
            EXPECT_TRUE(same(lookup("alice"), key));
        else
            EXPECT_EQ(lookup_failure("alice"), "kivo: invalid keyring b64 encoding\n");
    }
}

// A line longer than 1023 bytes is read in pieces of 1023, and each piece
// is a line of its own.
TEST_F(Keyring, LongLinesAreReadInPieces)
{
    pubkey key = make_key(5);
    std::string body = b64_lines(bytes_of(key));

    // The END line as the second piece of a longer line ends the block.
    write_ring(begin_line + "ident:alice\n" + body + std::string(1023, ' ') + end_line);
    EXPECT_TRUE(same(lookup("alice"), key));

    // An ident line of 1023 bytes, line end included, is whole; one byte
    // more and its first piece holds no line end.
    std::string ident_line = "ident:alice" + std::string(1023 - 12, ' ') + "\n";
    ASSERT_EQ(ident_line.size(), 1023u);
    new_run();
    write_ring(raw_block(ident_line, body));
    EXPECT_TRUE(same(lookup("alice"), key));
    new_run();
    write_ring(raw_block(ident_line.substr(0, 11) + " " + ident_line.substr(11), body));
    EXPECT_EQ(lookup_failure("alice"), "kivo: invalid header\n");

    // Between blocks: a line whose first piece starts with a zero byte is
    // skipped, and its second piece is judged alone.
    new_run();
    write_ring(block("alice", key) + std::string(1, '\0') + std::string(1500, 'x') + "\n");
    EXPECT_EQ(lookup_failure("alice"), "kivo: invalid keyring line: " + std::string(1501 - 1023, 'x') + "\n");
}

// Every report of loading, with a good block for the identity sought first:
// the whole file is loaded before anything is looked up.
TEST_F(Keyring, MalformedKeyringsAreRefused)
{
    pubkey key = make_key(6);
    std::string body = b64_lines(bytes_of(key));
    std::string sig_record(74, 's');
    std::string short_key(75, 'k'), long_key(77, 'k');
    auto span_of = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    struct {
        std::string text, report;
    } cases[] = {
        {"   \n", "invalid keyring line:    "},
        {"-----BEGIN KIVO SECRET KEY-----\nident:bob\n" + body + "-----END KIVO SECRET KEY-----\n",
         "invalid keyring line: -----BEGIN KIVO SECRET KEY-----"},
        {"-----BEGIN KIVO SIGNATURE-----\nident:bob\n" + b64_lines(span_of(sig_record)) +
             "-----END KIVO SIGNATURE-----\n",
         "invalid keyring line: -----BEGIN KIVO SIGNATURE-----"},
        {"\x1b]0;owned\x07\n", "invalid keyring line: \\x1b]0;owned\\x07"},
        {end_line, "invalid keyring line: -----END KIVO PUBLIC KEY-----"},
        {"-----BEGIN KIVO PUBLIC KEY-----", "invalid keyring line: -----BEGIN KIVO PUBLIC KEY-----"},
        {begin_line, "premature pubkeyring EOF"},
        {begin_line + "ident:bob\n", "premature pubkeyring EOF"},
        {raw_block("idnt:bob\n", body), "no ident found: idnt:bob"},
        {raw_block("ident:\n", body), "no ident found: ident:"},
        {raw_block("ident: \t\n", body), "no ident found: ident: \\x09"},
        {raw_block("\n", body), "no ident found: "},
        {raw_block(" ident:bob\n", body), "no ident found:  ident:bob"},
        {raw_block("ident:bob\rident:alice\n", body), "no ident found: ident:bob\\x0dident:alice"},
        {raw_block("ident:bob\r\r\n", body), "no ident found: ident:bob\\x0d\\x0d"},
        {raw_block("ident:bob\x7f\n", body), "no ident found: ident:bob\\x7f"},
        {begin_line + "ident:bob", "invalid header"},
        {raw_block("ident:bob\n", b64_lines(span_of(short_key))), "invalid keyring b64 encoding"},
        {raw_block("ident:bob\n", b64_lines(span_of(long_key))), "invalid keyring b64 encoding"},
        {raw_block("ident:bob\n", body.substr(0, 50) + "*" + body.substr(50)), "invalid keyring b64 encoding"},
        {raw_block("ident:bob\n", ""), "invalid keyring b64 encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        new_run();
        write_ring(block("alice", key) + "\n" + c.text);
        EXPECT_EQ(lookup_failure("alice"), "kivo: " + c.report + "\n");
    }
}

TEST_F(Keyring, KeyringWithoutTheIdentity)
{
    write_ring(block("alice", make_key(1)));
    EXPECT_EQ(lookup_failure("bob"), "kivo: unable to find a pubkey for bob\n");
    // The identity sought may come from somebody else's file.
    EXPECT_EQ(lookup_failure("\x1b[2J"), "kivo: unable to find a pubkey for \\x1b[2J\n");

    for (const std::string text : {"", "\n\n\n"}) {
        new_run();
        write_ring(text);
        EXPECT_EQ(lookup_failure("alice"), "kivo: unable to find a pubkey for alice\n");
    }
}

TEST_F(Keyring, KeyringThatCannotBeRead)
{
    EXPECT_EQ(lookup_failure("alice"), "kivo: unable to find a pubkey for alice\n");

    new_run();
    ASSERT_EQ(::mkdir(ring_path().c_str(), 0700), 0);
    EXPECT_EQ(lookup_failure("alice"), "kivo: unable to find a pubkey for alice\n");

    new_run();
    ::unsetenv("HOME");
    EXPECT_EQ(lookup_failure("alice"), "kivo: can't find HOME\n");

    new_run();
    ::setenv("HOME", (home_ + "/nowhere").c_str(), 1);
    EXPECT_EQ(lookup_failure("alice"), "Can't use default files without ~/.kivo\n" + std::string(usage_text));
}

TEST_F(Keyring, SymbolicLinkToKeyringIsFollowed)
{
    std::string target = home_ + "/ring";
    std::ofstream(target) << block("alice", make_key(2));
    ASSERT_EQ(::symlink(target.c_str(), ring_path().c_str()), 0);
    EXPECT_TRUE(same(lookup("alice"), make_key(2)));
}

TEST_F(Keyring, LoadedOncePerRun)
{
    write_ring(block("alice", make_key(1)));
    EXPECT_TRUE(same(lookup("alice"), make_key(1)));
    write_ring(block("bob", make_key(2)));
    EXPECT_TRUE(same(lookup("alice"), make_key(1)));
    EXPECT_EQ(lookup_failure("bob"), "kivo: unable to find a pubkey for bob\n");
    std::filesystem::remove(ring_path());
    EXPECT_TRUE(same(lookup("alice"), make_key(1)));

    new_run();
    write_ring(block("bob", make_key(2)));
    EXPECT_TRUE(same(lookup("bob"), make_key(2)));
}

// A load that fails is not retried, and the keys read before the failure
// are not used.
TEST_F(Keyring, FailedLoadLeavesNoKeys)
{
    write_ring(block("alice", make_key(1)) + "junk\n");
    EXPECT_EQ(lookup_failure("alice"), "kivo: invalid keyring line: junk\n");
    write_ring(block("alice", make_key(1)));
    EXPECT_EQ(lookup_failure("alice"), "kivo: unable to find a pubkey for alice\n");
}

// With a path, the file is read whoever it names, and the keyring is not
// touched: here it could not even be found.
TEST_F(Keyring, PathGivenBypassesKeyring)
{
    std::string file = home_ + "/peer.pub";
    kivo_test::write_block_file(file.c_str(), "PUBLIC KEY", bytes_of(make_key(3)), "mallory", output_kind::new_file, 0666);
    write_ring("junk\n");
    ::unsetenv("HOME");
    pubkey out{};
    find_public_key(file.c_str(), "alice", out, ring_);
    EXPECT_TRUE(same(out, make_key(3)));
    find_public_key(file.c_str(), nullptr, out, ring_);
    EXPECT_TRUE(same(out, make_key(3)));

    std::string missing = home_ + "/missing.pub";
    EXPECT_EQ(lookup_failure("alice", missing.c_str()),
              "kivo: can't open " + missing + " for reading: No such file or directory\n");

    // A signature file where a public key is expected fails on its length.
    std::string sigfile = home_ + "/msg.sig";
    std::array<uint8_t, 74> sig_record{};
    kivo_test::write_block_file(sigfile.c_str(), "SIGNATURE", sig_record, "alice", output_kind::new_file, 0666);
    EXPECT_EQ(lookup_failure("alice", sigfile.c_str()), "kivo: invalid b64 encoding: " + sigfile + "\n");
}

// A keyring far larger than one read, its blocks of uneven lengths, every
// fourth with CR LF line ends, so that reads end at every kind of place
// (between the CR and the LF of a marker line too), and with enough keys for the entries to
// leave the heap for a mapping of their own: every key looked up reads back
// as itself.
TEST_F(Keyring, KeysOfALargeKeyringReadBack)
{
    constexpr int count = 20000;  // 2.8 MB of entries
    std::string ring;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("peer" + std::string(static_cast<size_t>(i % 37), 'x') + std::to_string(i));
        std::string b = block(names.back(), make_key(static_cast<uint32_t>(i)));
        ring += (i % 4 == 3 ? crlf(b) : b) + std::string(static_cast<size_t>(i % 3), '\n');
    }
    write_ring(ring);
    for (int i = count - 1; i >= 0; i -= (i > count - 100 || i < 100) ? 1 : 61) {
        pubkey key{};
        find_public_key(nullptr, names[static_cast<size_t>(i)].c_str(), key, ring_);
        ASSERT_TRUE(same(key, make_key(static_cast<uint32_t>(i)))) << names[static_cast<size_t>(i)];
    }
}

// 1,000,001 keys load; one more is refused.
TEST_F(Keyring, KeyLimit)
{
    std::string filler = block("k", make_key(1));
    {
        std::ofstream out(ring_path(), std::ios::binary | std::ios::trunc);
        std::string chunk;
        for (int i = 0; i < 1000; ++i)
            chunk += filler;
        for (int i = 0; i < 1000; ++i)
            out << chunk;
        out << block("last", make_key(2));
        ASSERT_TRUE(out.good());
    }
    EXPECT_TRUE(same(lookup("last"), make_key(2)));
    EXPECT_TRUE(same(lookup("k"), make_key(1)));

    new_run();
    std::ofstream(ring_path(), std::ios::binary | std::ios::app) << "\n" << block("extra", make_key(3));
    EXPECT_EQ(lookup_failure("last"), "kivo: too many keys\n");
}

// The entry array cannot grow: run in a child whose address space is capped
// just above what it uses, and read its report through a pipe.
TEST_F(Keyring, ArrayThatCannotGrow)
{
    std::string ring;
    for (int i = 0; i < 200000; ++i)
        ring += block("k", make_key(1));
    write_ring(ring);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = "no failure";
        {
            std::ifstream statm("/proc/self/statm");
            size_t pages = 0;
            statm >> pages;
            // The reading buffer (1 MiB) fits; an array of 262,144 entries
            // (35 MiB) does not.
            rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16u << 20);
            struct rlimit rl = {limit, limit};
            ::setrlimit(RLIMIT_AS, &rl);
            try {
                pubkey out;
                find_public_key(nullptr, "k", out, ring_);
            } catch (const failure& f) {
                report = failure_text(f, "kivo");
            } catch (...) {
                report = "other exception";
            }
        }
        ssize_t n = ::write(fds[1], report.data(), report.size());
        ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "kivo: realloc keyring: Cannot allocate memory\n");
}

}  // namespace
