// Armored blocks: the exact text written, every reading rule and message.
// The resolver's b64_ntop makes the expected base64, independently of ours.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/failure.hpp"
#include "host/files.hpp"
#include "keys/armor.hpp"
#include "cli/keyfiles.hpp"
#include "keys/records.hpp"
#include "unit_helpers.hpp"
#include "wipe_log.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// Byte i is seed + i * 37 modulo 256, so seed 1 gives 1, 38, 75 and so on. As 37 is odd, no value
// repeats within 256 bytes, and a shifted or swapped byte shows in a comparison. Another seed
// gives a record of the same length that differs at every position.
std::vector<uint8_t> record_of(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; ++i)
        r[i] = static_cast<uint8_t>(seed + i * 37);
    return r;
}

std::string oracle_b64(const std::vector<uint8_t>& data)
{
    // Room for the padded text and the terminator that b64_ntop also writes: 76 bytes give 304 / 3
    // = 101, plus 8 is 109, where 104 characters and a zero byte are needed.
    std::string out(data.size() * 4 / 3 + 8, '\0');
    int n = b64_ntop(data.data(), data.size(), out.data(), out.size());
    // Cuts off the terminator and the unused zero bytes, so that the string compares equal to text
    // read from a file.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Every line gets the ending, the last short one too: 104 characters become lines of 76 and 28.
// Empty text gives no line at all, which leaves the END marker directly after the ident line.
std::string in_lines(const std::string& text, const char* eol = "\n")
{
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76)
        out += text.substr(i, 76) + eol;
    return out;
}

// Serves both ways: as the expected text when the writer is tested and as the input when the
// reader is. The label and the identity go in unchecked, so a caller can build blocks that the
// writer would refuse.
std::string block(const std::string& label, const std::string& ident, const std::vector<uint8_t>& rec)
{
    return "-----BEGIN KIVO " + label + "-----\nident:" + ident + "\n" + in_lines(oracle_b64(rec)) +
           "-----END KIVO " + label + "-----\n";
}

// For failures that carry a system error: the reason follows the message after a colon. Messages
// without an errno are spelled out in the tests instead.
std::string sys_text(const std::string& message, int error)
{
    return "kivo: " + message + ": " + std::strerror(error) + "\n";
}

}  // namespace

// ---- writing ------------------------------------------------------------

TEST(WriteArmoredBlock, WritesTheExactTextOfEachRecord)
{
    struct {
        const char* label;
        size_t size;
        // Expected lengths of the base64 lines alone. A public key of 76 bytes encodes to 26
        // groups of 4, which is 104 characters: one full line of 76 and a rest of 28.
        std::vector<size_t> lines;
    } cases[] = {
        {"PUBLIC KEY", sizeof(pubkey), {76, 28}},
        {"SECRET KEY", sizeof(seckey), {76, 76, 76, 4}},
        {"SIGNATURE", sizeof(sig), {76, 24}},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        std::string p = dir / c.label;
        auto rec = record_of(c.size);
        write_block_file(p.c_str(), c.label, rec, "alice@example", output_kind::new_file, 0600);
        std::string text = read_file(p);
        EXPECT_EQ(text, block(c.label, "alice@example", rec));

        std::vector<size_t> lengths;
        // The inner find gives the end of the BEGIN line, the outer one the end of the ident line;
        // one further is the first base64 character.
        size_t start = text.find('\n', text.find('\n') + 1) + 1;
        // Counts every line that ends in a newline, so the END line is collected as well and has
        // to be dropped after the loop.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lengths.push_back(end - start);
        lengths.pop_back();  // the END line
        EXPECT_EQ(lengths, c.lines) << c.label;

        // The reader takes the expected record length from the size of this buffer, so it must be
        // exactly the size that was written.
        std::vector<uint8_t> back(c.size);
        identity ident;
        read_armored_block(p.c_str(), back, ident);
        EXPECT_EQ(back, rec);
        EXPECT_STREQ(ident.c_str(), "alice@example");
    }
}

TEST(WriteArmoredBlock, ExclusiveNeverOverwritesTruncateReplaces)
{
    scratch_dir dir;
    std::string p = dir / "key";
    write_file(p, "existing key");
    auto rec = record_of(sizeof(pubkey));
    // With new_file an existing path is an error, and the old content has to survive it. The
    // separate kind used below replaces the file at the same path.
    EXPECT_EQ(failure_of([&] { write_block_file(p.c_str(), "PUBLIC KEY", rec, "a", output_kind::new_file, 0666); }),
              sys_text("can't open " + p + " for writing", EEXIST));
    EXPECT_EQ(read_file(p), "existing key");

    write_block_file(p.c_str(), "SIGNATURE", record_of(sizeof(sig)), "a", output_kind::separate, 0666);
    EXPECT_EQ(read_file(p), block("SIGNATURE", "a", record_of(sizeof(sig))));
}

TEST(WriteArmoredBlock, DashIsStandardOutputAndCreatesNothing)
{
    scratch_dir dir;
    std::string captured = dir / "stdout";
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The working directory belongs to the whole process. It is changed so that a file wrongly
    // created under the name "-" would land in the scratch directory, where the last check looks,
    // and it is put back for the tests that follow.
    std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    {
        // The redirection lasts only for this block, so standard output is back in place before
        // any expectation can print a message.
        redirect_fd r1(1, fd);
        write_block_file("-", "PUBLIC KEY", record_of(sizeof(pubkey)), "bob", output_kind::new_file, 0666);
    }
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ::close(fd);
    EXPECT_EQ(read_file(captured), block("PUBLIC KEY", "bob", record_of(sizeof(pubkey))));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "-"));
}

TEST(WriteArmoredBlock, IdentTooLongIsRefusedBeforeAnyFileIsOpened)
{
    // "-----BEGIN KIVO PUBLIC KEY-----\nident:" and "\n" take 39 of the
    // 1023 bytes the two lines may use: 984 characters of identity fit.
    scratch_dir dir;
    std::string fits = dir / "fits", refused = dir / "refused", existing = dir / "existing";
    auto rec = record_of(sizeof(pubkey));
    std::string ident(984, 'i');
    write_block_file(fits.c_str(), "PUBLIC KEY", rec, ident.c_str(), output_kind::new_file, 0666);
    std::vector<uint8_t> back(rec.size());
    identity read_ident;
    read_armored_block(fits.c_str(), back, read_ident);
    // The writer accepts far longer identities than the reader keeps: of the 984 characters
    // written, the first 63 come back, and this is no failure.
    EXPECT_EQ(std::string(read_ident.c_str()), std::string(63, 'i'));

    // One character more makes 985 + 39 = 1024 bytes, one past the limit.
    ident += 'i';
    EXPECT_EQ(failure_of([&] { write_block_file(refused.c_str(), "PUBLIC KEY", rec, ident.c_str(), output_kind::new_file, 0666); }),
              "kivo: ident too long\n");
    EXPECT_FALSE(std::filesystem::exists(refused));
    write_file(existing, "old signature");
    // The separate kind would replace the file, so the length has to be checked before the file is
    // opened; otherwise the refusal would cost the old signature.
    EXPECT_EQ(failure_of([&] { write_block_file(existing.c_str(), "PUBLIC KEY", rec, ident.c_str(), output_kind::separate, 0666); }),
              "kivo: ident too long\n");
    EXPECT_EQ(read_file(existing), "old signature");
}

TEST(WriteArmoredBlock, RecordTooLargeForTheEncodingBuffer)
{
    // 765 bytes encode to 1020 characters, which fit with their terminator
    // in 1024 bytes; 766 bytes need 1024 characters and do not.
    scratch_dir dir;
    std::string fits = dir / "fits", refused = dir / "refused";
    auto big = record_of(765);
    write_block_file(fits.c_str(), "X", big, "a", output_kind::new_file, 0666);
    std::vector<uint8_t> back(765);
    identity ident;
    read_armored_block(fits.c_str(), back, ident);
    EXPECT_EQ(back, big);

    // The text is made whole before the file is opened: whatever the kind
    // of output, a refused record leaves nothing.
    for (auto kind : {output_kind::new_file, output_kind::separate}) {
        EXPECT_EQ(failure_of([&] { write_block_file(refused.c_str(), "X", record_of(766), "a", kind, 0666); }),
                  "kivo: b64 encode failed\n");
        EXPECT_FALSE(std::filesystem::exists(refused));
    }
    // The same refusal with a file already in place: its content must still be there afterwards.
    write_file(refused, "what stood there\n");
    EXPECT_EQ(failure_of([&] {
                  write_block_file(refused.c_str(), "X", record_of(766), "a", output_kind::separate, 0666);
              }),
              "kivo: b64 encode failed\n");
    EXPECT_EQ(read_file(refused), "what stood there\n");
    // A default-constructed iterator marks the end, so the distance is the number of entries. A
    // temporary file left behind by a refused write would make it 3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // fits, refused
}

TEST(WriteArmoredBlock, FailedWriteNamesThePath)
{
    // /dev/full can be opened, but each write to it fails with ENOSPC, which tests the write step
    // by itself. The kind has to be separate, because new_file refuses a path that exists.
    EXPECT_EQ(failure_of([] {
                  write_block_file("/dev/full", "SIGNATURE", record_of(sizeof(sig)), "a", output_kind::separate, 0666);
              }),
              sys_text("write to /dev/full", ENOSPC));
}

namespace {

// For one scope, files may grow to `limit` bytes and no further: a write past
// it fails with EFBIG (the signal it would raise is ignored meanwhile).
class file_size_limit {
public:
    // The limit holds for the whole process, not just for the file under test, so an object of
    // this class should live only around the write it is meant to stop.
    explicit file_size_limit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit rl = saved_;
        // Only the soft limit changes. The hard limit stays as it was, which lets the destructor
        // raise the soft one again without privileges.
        rl.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &rl), 0);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    // Puts back both the limit and the signal handling, so that later tests write under the
    // conditions they started with.
    ~file_size_limit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit saved_;
    void (*old_handler_)(int);
};

}  // namespace

// The base64 of a secret key made without a passphrase is as good as the key
// (it is sealed under the all-zero key), so the buffer that holds its lines
// is wiped, also when a write fails half way.
TEST(WriteArmoredBlock, Base64IsWipedAlsoWhenAWriteFails)
{
    scratch_dir dir;
    auto rec = record_of(sizeof(seckey));
    const std::string b64 = oracle_b64(rec);
    const std::string header = "-----BEGIN KIVO SECRET KEY-----\nident:a\n";
    // The order matters for the count of directory entries below: the successful round comes first
    // and leaves one file, and the failing round must not add a second.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed write" : "written");
        std::string p = dir / (fails ? "failed" : "written");
        wipe_log log;
        // Declared outside the inner block so that the outcome outlives the size limit; all the
        // checks run after the limit is lifted.
        std::string outcome;
        {
            // The header takes 32 + 8 = 40 bytes, so a limit of 40 lets exactly the header through
            // and the failure comes at the first byte of base64, when the encoded key is already
            // in memory.
            file_size_limit limit(fails ? header.size() : RLIM_INFINITY);
            outcome = failure_of([&] { write_block_file(p.c_str(), "SECRET KEY", rec, "a", output_kind::new_file, 0600); });
        }
        EXPECT_EQ(outcome, fails ? sys_text("write to " + p, EFBIG) : "(no failure)");
        // A new key file is whole or absent, its temporary file gone too.
        EXPECT_EQ(std::filesystem::exists(p), !fails);
        if (!fails) {
            EXPECT_EQ(read_file(p), block("SECRET KEY", "a", rec));
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
        // Checked in both rounds. The text looked for has its line breaks, since it is the wrapped
        // form that goes into the file.
        EXPECT_TRUE(log.wiped_starting_with(in_lines(b64)));
    }
}

// ---- reading ------------------------------------------------------------

namespace {

// These four are initialized in the order they stand here, and key_b64 is computed from key, so
// key must stay above it.
const std::vector<uint8_t> key = record_of(sizeof(pubkey));
const std::string key_b64 = oracle_b64(key);
const std::string begin = "-----BEGIN KIVO PUBLIC KEY-----\n";
const std::string end = "-----END KIVO PUBLIC KEY-----\n";

struct read_case {
    const char* name;
    std::string text;
    std::string outcome;  // the identity read, or the failure text with P for the path
};

// A failure ending in ": P\n" names the path of the file read.
std::string with_path(std::string s, const std::string& path)
{
    // In a text that ends in ": P\n" the P is the last character but one, hence size() - 2. Other
    // outcomes, such as an identity or "kivo: invalid header\n", pass through unchanged.
    if (s.ends_with(": P\n"))
        s.replace(s.size() - 2, 1, path);
    return s;
}

}  // namespace

// Each row is written to a file of its own and read into a 76-byte record. The result is reduced
// to one string, either the identity or the failure message, so that one table covers both.
TEST(ReadArmoredBlock, ReadingRulesAndMessages)
{
    const std::string good = begin + "ident:alice\n" + in_lines(key_b64) + end;
    // Made with seed 9 and another identity: if the reader went on past the first END marker,
    // either the name or the bytes would give it away.
    std::string second_block = "-----BEGIN KIVO PUBLIC KEY-----\nident:bob\n" +
                               in_lines(oracle_b64(record_of(sizeof(pubkey), 9))) + end;
    std::string with_zero = good;
    // "ident:alice\n" takes 12 characters after the BEGIN line, so offset 20 falls on the ninth
    // base64 character. The END marker then lies behind the zero byte and does not count.
    with_zero[begin.size() + 20] = '\0';
    std::string ident70(70, 'x');

    // The least obvious row is "blank after ident:". White space after the colon is skipped across
    // the line end, so the identity is the first 63 characters of the base64, yet the record still
    // decodes whole from the line below. Carriage returns are accepted before a newline, but one
    // inside the ident line is refused.
    const read_case cases[] = {
        {"well formed", good, "alice"},
        {"any label, any end line", "-----BEGIN KIVOanything at all\nident:alice\n" + in_lines(key_b64) +
                                        "-----END KIVO", "alice"},
        {"text after the END marker", good + "trailing\n" + second_block, "alice"},
        {"carriage returns", "-----BEGIN KIVO PUBLIC KEY-----\r\nident:alice\r\n" + in_lines(key_b64, "\r\n") +
                                 "-----END KIVO PUBLIC KEY-----\r\n", "alice"},
        {"ident with a space", begin + "ident:alice smith\n" + in_lines(key_b64) + end, "alice"},
        {"ident of 70", begin + "ident:" + ident70 + "\n" + in_lines(key_b64) + end, std::string(63, 'x')},
        {"blank after ident:", begin + "ident:  \n" + in_lines(key_b64) + end, key_b64.substr(0, 63)},
        {"blank line first", "\n" + good, "kivo: invalid key: P\n"},
        {"empty file", "", "kivo: invalid key: P\n"},
        {"no END marker", begin + "ident:alice\n" + in_lines(key_b64), "kivo: invalid key: P\n"},
        {"zero byte ends the text", with_zero, "kivo: invalid key: P\n"},
        {"no line end before END", "-----BEGIN KIVO -----END KIVO PUBLIC KEY-----\n", "kivo: invalid key: P\n"},
        {"no ident: line", begin + "idnt:alice\n" + in_lines(key_b64) + end, "kivo: no ident found: idnt:alice\n"},
        {"nothing but white space to END", begin + "ident: \t\n" + end, "kivo: no ident found: ident: \\x09\n"},
        {"control bytes echoed escaped", begin + "\x1b]0;owned\x07 id\x7f\r\n" + in_lines(key_b64) + end,
         "kivo: no ident found: \\x1b]0;owned\\x07 id\\x7f\\x0d\n"},
        {"ident line without line end", begin + "ident:alice" + end, "kivo: invalid header\n"},
        {"one name shown, another held", begin + "ident:alice\rident:mallory\n" + in_lines(key_b64) + end,
         "kivo: no ident found: ident:alice\\x0dident:mallory\n"},
        {"control byte after the identity", begin + "ident:alice \x1b[8m\n" + in_lines(key_b64) + end,
         "kivo: no ident found: ident:alice \\x1b[8m\n"},
        {"tab on the ident line", begin + "ident:alice\tsmith\n" + in_lines(key_b64) + end, "alice"},
        {"one byte more", begin + "ident:a\n" + in_lines(oracle_b64(record_of(77))) + end,
         "kivo: invalid b64 encoding: P\n"},
        {"one byte less", begin + "ident:a\n" + in_lines(oracle_b64(record_of(75))) + end,
         "kivo: invalid b64 encoding: P\n"},
        {"a signature where a key is expected", block("SIGNATURE", "a", record_of(sizeof(sig))),
         "kivo: invalid b64 encoding: P\n"},
        {"character outside the alphabet", begin + "ident:a\n*" + in_lines(key_b64).substr(1) + end,
         "kivo: invalid b64 encoding: P\n"},
        {"no base64 at all", begin + "ident:a\n" + end, "kivo: invalid b64 encoding: P\n"},
    };
    scratch_dir dir;
    int i = 0;
    for (const auto& c : cases) {
        std::string p = dir / ("case" + std::to_string(i++));
        write_file(p, c.text);
        std::vector<uint8_t> rec(sizeof(pubkey));
        identity ident;
        // A known value beforehand, so that a read which succeeds without setting the identity
        // would show up as "untouched".
        ident.assign("untouched");
        std::string outcome = failure_of([&] { read_armored_block(p.c_str(), rec, ident); });
        // On success the marker text gives way to the identity, and the bytes are compared too.
        // For a refused text only the message is checked.
        if (outcome == "(no failure)") {
            outcome = ident.c_str();
            EXPECT_EQ(rec, key) << c.name;
        }
        EXPECT_EQ(outcome, with_path(c.outcome, p)) << c.name;
    }
}

TEST(ReadArmoredBlock, NoIdentEchoesOnlyTheOffendingLine)
{
    // A secret key file whose ident line is damaged: the report must not
    // carry the sealed key that follows.
    scratch_dir dir;
    std::string p = dir / "seckey";
    auto sk = record_of(sizeof(seckey));
    std::string b64 = oracle_b64(sk);
    // "identity:" starts with the same five letters but has no colon after them, so it does not
    // pass as an ident line.
    write_file(p, "-----BEGIN KIVO SECRET KEY-----\nidentity: alice\n" + in_lines(b64) + "-----END KIVO SECRET KEY-----\n");
    std::vector<uint8_t> rec(sizeof(seckey));
    identity ident;
    std::string text = failure_of([&] { read_armored_block(p.c_str(), rec, ident); });
    EXPECT_EQ(text, "kivo: no ident found: identity: alice\n");
    // The first 8 characters of the encoded key are enough to detect a leak, even if only the
    // start of the next line were echoed.
    EXPECT_EQ(text.find(b64.substr(0, 8)), std::string::npos);
}

// The label "ANY" matches none of the record kinds, which shows that the reader does not use it to
// tell them apart.
TEST(ReadArmoredBlock, EveryRecordSizeAndStandardInput)
{
    scratch_dir dir;
    for (size_t n : {sizeof(pubkey), sizeof(seckey), sizeof(sig)}) {
        std::string p = dir / ("rec" + std::to_string(n));
        auto rec = record_of(n, 3);
        write_file(p, block("ANY", "carol", rec));
        int fd = ::open(p.c_str(), O_RDONLY);
        std::vector<uint8_t> back(n);
        identity ident;
        {
            // The path "-" reads descriptor 0, which stands for the open file during this block
            // only; the later read goes by path again.
            redirect_fd r0(0, fd);
            read_armored_block("-", back, ident);
        }
        ::close(fd);
        EXPECT_EQ(back, rec);
        EXPECT_STREQ(ident.c_str(), "carol");
        // Told apart only by length: the same file is refused at any other.
        std::vector<uint8_t> other(n == sizeof(sig) ? sizeof(pubkey) : sizeof(sig));
        // A signature is tried against the public key length, the other two against the signature
        // length, so the wrong size is never the right one by chance.
        EXPECT_EQ(failure_of([&] { read_armored_block(p.c_str(), other, ident); }),
                  "kivo: invalid b64 encoding: " + p + "\n");
    }
}

TEST(ReadArmoredBlock, TheTextOfAKeyFileIsWipedReadOrRefused)
{
    // The text holds the secret key's base64: wiped whether the record
    // reads or is refused, from a file as from standard input.
    scratch_dir dir;
    std::string p = dir / "seckey";
    const std::string text = block("SECRET KEY", "alice", record_of(sizeof(seckey), 5));
    write_file(p, text);
    // The file holds a secret key in both rounds: the first length reads it, the second is too
    // small and forces the refusal.
    for (size_t length : {sizeof(seckey), sizeof(pubkey)}) {
        for (bool from_stdin : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (from_stdin ? " from standard input" : " from the file"));
            std::vector<uint8_t> rec(length);
            identity ident;
            wipe_log log;
            int fd = ::open(p.c_str(), O_RDONLY);
            std::string outcome;
            {
                // Standard input is redirected in every round, but only the path "-" makes the
                // reader use it.
                redirect_fd r0(0, fd);
                outcome = failure_of([&] { read_armored_block(from_stdin ? "-" : p.c_str(), rec, ident); });
            }
            ::close(fd);
            // The message names the path as it was passed, so a refusal from standard input ends
            // in "-".
            EXPECT_EQ(outcome, length == sizeof(seckey) ? "(no failure)"
                                                        : "kivo: invalid b64 encoding: " +
                                                              std::string(from_stdin ? "-" : p) + "\n");
            // The two header lines take 32 + 12 = 44 characters, so 212 of these 256 come from the
            // base64 lines. The match therefore covers most of the sealed key, not just the
            // header.
            EXPECT_TRUE(log.wiped_starting_with(text.substr(0, 256)));
        }
    }
}

TEST(ReadArmoredBlock, FileFailuresAreThoseOfReadAll)
{
    scratch_dir dir;
    std::string missing = dir / "missing";
    std::vector<uint8_t> rec(sizeof(pubkey));
    identity ident;
    EXPECT_EQ(failure_of([&] { read_armored_block(missing.c_str(), rec, ident); }),
              sys_text("can't open " + missing + " for reading", ENOENT));
    // A directory is refused with a message of its own, without a system error text, unlike the
    // missing file above.
    EXPECT_EQ(failure_of([&] { read_armored_block(dir.path().c_str(), rec, ident); }),
              "kivo: not a valid file: " + dir.path().string() + "\n");
}
