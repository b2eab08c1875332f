// Secret key protection: sealing, unlocking and where passphrases come from.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/wiped.hpp"
#include "cli/passphrase_prompt.hpp"
#include "cli/report.hpp"
#include "host/files.hpp"
#include "keys/armor.hpp"
#include "cli/keyfiles.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// Standard input replaced, for one scope, by a pipe that holds `data` and is
// then closed, so a read past the data sees the end of input.
class stdin_pipe {
public:
    explicit stdin_pipe(const std::string& data)
    {
        saved_ = ::dup(STDIN_FILENO);  // -1 when the tests run without standard input
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fds[1]);
        if (fds[0] != STDIN_FILENO) {
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
        }
    }
    ~stdin_pipe()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
    }
    // What nobody has read.
    std::string rest()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int saved_ = -1;
};

// A record as key generation fills it before sealing: real key pairs,
// tags, a fingerprint; the clear halves are kept in `clear`.
seckey fresh_key(std::array<uint8_t, 96>& clear)
{
    seckey key{};
    std::array<uint8_t, 32> sign_pk, box_pk;
    crypto_sign_ed25519_keypair(sign_pk.data(), key.sigkey.data());
    crypto_box_keypair(box_pk.data(), key.enckey.data());
    randombytes_buf(key.fingerprint.data(), key.fingerprint.size());
    set_tag(key.sigalg, "Ed");
    set_tag(key.encalg, "CS");
    set_tag(key.symalg, "SP");
    set_tag(key.kdfalg, "BK");
    std::memcpy(clear.data(), &key.sigkey, 96);
    return key;
}

void write_key(const std::string& path, const seckey& key, const char* ident = "tester")
{
    ::unlink(path.c_str());
    kivo_test::write_block_file(path.c_str(), "SECRET KEY", bytes_of(key), ident, output_kind::new_file, 0600);
}

std::string file_bytes(const std::string& path)
{
    heap_buffer data = read_all(path.c_str(), secrecy::none);
    return std::string(data.text(), data.size());
}

// Sealing and unlocking as the command does them: through its prompt, for
// a run that may or may not read standard input, with its reports.
void seal(seckey& key, uint32_t rounds)
{
    passphrase_prompt prompt(true);
    prompt.run([&] { seal_secret_key(key, rounds, prompt.source()); });
}

void unlock(const char* path, seckey& key, identity* ident, bool allow_stdin)
{
    passphrase_prompt prompt(allow_stdin);
    prompt.run([&] { unlock_secret_key(path, key, ident, prompt.source()); });
}

bool all_zero(std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

}  // namespace

TEST(Protect, RoundsZeroGivesZeroKeyAndReadsNothing)
{
    stdin_pipe input("typed ahead\n");
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> key;
    key.fill(0xa5);
    passphrase_prompt prompt(true);
    derive_protection_key(salt, 0, prompt.source(), KIVO_PASSPHRASE_NEW, key);
    EXPECT_TRUE(all_zero(key));
    EXPECT_EQ(input.rest(), "typed ahead\n");
}

TEST(Protect, SealWithoutPassphraseUsesZeroKey)
{
    stdin_pipe input("typed ahead\n");
    std::array<uint8_t, 96> clear;
    seckey key = fresh_key(clear);
    seckey before = key;
    seal(key, 0);
    EXPECT_EQ(input.rest(), "typed ahead\n");

    EXPECT_EQ(load_be32(key.kdfrounds), 0u);
    EXPECT_EQ(std::memcmp(&key, &before, 16), 0);  // tags and fingerprint as given
    EXPECT_FALSE(all_zero(key.salt));
    EXPECT_FALSE(all_zero(key.nonce));
    EXPECT_NE(std::memcmp(&key.sigkey, clear.data(), 96), 0);

    std::array<uint8_t, 32> zero{};
    std::array<uint8_t, 96> opened;
    ASSERT_EQ(crypto_secretbox_open_detached(opened.data(), key.sigkey.data(), key.tag.data(), 96,
                                             key.nonce.data(), zero.data()),
              0);
    EXPECT_EQ(opened, clear);
}

TEST(Protect, UnlockWithoutPassphrase)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal(sealed, 0);
    // Tags other than kdfalg are not looked at.
    set_tag(sealed.sigalg, "zz");
    set_tag(sealed.symalg, "??");
    write_key((dir / "sec"), sealed, "owner@example");
    std::string stored = file_bytes((dir / "sec"));

    stdin_pipe input("typed ahead\n");
    seckey key;
    identity ident;
    unlock((dir / "sec").c_str(), key, &ident, true);
    EXPECT_EQ(std::memcmp(&key.sigkey, clear.data(), 96), 0);
    EXPECT_EQ(std::memcmp(&key, &sealed, seckey_sealed_offset), 0);
    EXPECT_STREQ(ident.c_str(), "owner@example");

    seckey again;
    unlock((dir / "sec").c_str(), again, nullptr, false);
    EXPECT_EQ(std::memcmp(&again, &key, sizeof key), 0);
    EXPECT_EQ(input.rest(), "typed ahead\n");
    EXPECT_EQ(file_bytes((dir / "sec")), stored);
}

TEST(Protect, UnlockDefaultFile)
{
    scratch_dir dir;
    ASSERT_EQ(::mkdir((dir / ".kivo").c_str(), 0700), 0);
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal(sealed, 0);
    write_key((dir / ".kivo/seckey"), sealed);

    seckey key;
    std::string report;
    {
        env_var home("HOME", dir.path().c_str());
        report = failure_of([&] { unlock(nullptr, key, nullptr, true); });
    }
    EXPECT_EQ(report, "(no failure)");
    EXPECT_EQ(std::memcmp(&key.sigkey, clear.data(), 96), 0);
}

// Every refusal that comes from the file itself comes before anyone is asked:
// the passphrase waiting on standard input stays unread.
TEST(Protect, UnlockRefusalsBeforeAnyPrompt)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal(sealed, 0);
    seckey foreign = sealed;
    set_tag(foreign.kdfalg, "BC");
    store_be32(foreign.kdfrounds, 42);
    write_key((dir / "foreign"), foreign);
    pubkey pub{};
    kivo_test::write_block_file((dir / "pub").c_str(), "PUBLIC KEY", bytes_of(pub), "tester", output_kind::new_file, 0666);

    struct refusal {
        std::string path;
        std::string report;
    } cases[] = {
        {(dir / "foreign"), "kivo: unsupported KDF\n"},
        {(dir / "pub"), "kivo: invalid b64 encoding: " + (dir / "pub") + "\n"},
        {(dir / "missing"), "kivo: can't open " + (dir / "missing") + " for reading: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        stdin_pipe input("secret\n");
        seckey key;
        EXPECT_EQ(failure_of([&] { unlock(c.path.c_str(), key, nullptr, true); }), c.report) << c.path;
        EXPECT_EQ(input.rest(), "secret\n") << c.path;
    }
}

TEST(Protect, DamagedSecretKeyFileDoesNotOpen)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal(sealed, 0);
    // Any bit of the sealed halves, the tag or the nonce.
    for (size_t offset : {size_t{36}, size_t{60}, size_t{76}, size_t{171}}) {
        seckey damaged = sealed;
        reinterpret_cast<uint8_t*>(&damaged)[offset] ^= 0x01;
        write_key((dir / "sec"), damaged);
        std::string stored = file_bytes((dir / "sec"));
        seckey key;
        EXPECT_EQ(failure_of([&] { unlock((dir / "sec").c_str(), key, nullptr, true); }),
                  "kivo: sym decryption failed\n")
            << offset;
        EXPECT_EQ(file_bytes((dir / "sec")), stored);
    }
}

// ---- passphrases ------------------------------------------------------------

namespace {

// A key sealed under the first line of `typed`, read from standard input.
seckey sealed_under(const std::string& typed, std::array<uint8_t, 96>& clear)
{
    stdin_pipe input(typed);
    seckey key = fresh_key(clear);
    seal(key, 42);
    return key;
}

std::string unlock_with(const std::string& path, const std::string& typed, std::array<uint8_t, 96>* clear)
{
    stdin_pipe input(typed);
    seckey key;
    std::string report = failure_of([&] { unlock(path.c_str(), key, nullptr, true); });
    if (report == "(no failure)" && clear && std::memcmp(&key.sigkey, clear->data(), 96) != 0)
        return "(opened to other bytes)";
    return report;
}

}  // namespace

TEST(Passphrase, SealReadsOneLineFromStandardInput)
{
    stdin_pipe input("secret\nleft for the message\n");
    std::array<uint8_t, 96> clear;
    seckey key = fresh_key(clear);
    seal(key, 42);
    // Asked once: a line from standard input is never confirmed.
    EXPECT_EQ(input.rest(), "left for the message\n");
    EXPECT_EQ(load_be32(key.kdfrounds), 42u);
    EXPECT_NE(std::memcmp(&key.sigkey, clear.data(), 96), 0);
}

TEST(Passphrase, UnlockTakesTheSameLine)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    write_key((dir / "sec"), sealed_under("secret\n", clear));
    std::string stored = file_bytes((dir / "sec"));

    EXPECT_EQ(unlock_with((dir / "sec"), "secret\n", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), "secret\r\n", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), "secret", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), "secret \n", &clear), "kivo: sym decryption failed\n");
    EXPECT_EQ(unlock_with((dir / "sec"), "Secret\n", &clear), "kivo: sym decryption failed\n");
    EXPECT_EQ(unlock_with((dir / "sec"), "", &clear), "kivo: please provide a password\n");
    EXPECT_EQ(unlock_with((dir / "sec"), "\nsecret\n", &clear), "kivo: please provide a password\n");
    EXPECT_EQ(file_bytes((dir / "sec")), stored);
}

TEST(Passphrase, LongLineIsRefusedAtSealingAndCutAtUnlocking)
{
    std::string line;
    for (int i = 0; line.size() < 2000; ++i)
        line += static_cast<char>('!' + i % 90);
    std::array<uint8_t, 96> clear;
    {
        // A new passphrase is never cut short: the line is refused whole.
        stdin_pipe input(line + "\n");
        seckey refused = fresh_key(clear);
        EXPECT_EQ(failure_of([&] { seal(refused, 42); }),
                  "kivo: new passphrase is longer than 1023 bytes\n");
    }
    // Unlocking still keeps the first 1023 bytes of a line, so a key sealed
    // under them opens with the whole line.
    scratch_dir dir;
    write_key((dir / "sec"), sealed_under(line.substr(0, 1023) + "\n", clear));

    EXPECT_EQ(unlock_with((dir / "sec"), line + "\n", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), line.substr(0, 1023) + "\n", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), line.substr(0, 1023) + "another tail\n", &clear), "(no failure)");
    EXPECT_EQ(unlock_with((dir / "sec"), line.substr(0, 1022) + "\n", &clear), "kivo: sym decryption failed\n");
}

namespace {

struct child_run {
    int status = -1;        // exit status of the child
    std::string screen;     // what it wrote to its terminal
    std::string errors;     // what it wrote to standard error
};

// Runs `body` in a child in a new session whose standard input is a pipe
// holding `piped` and whose standard error is a pipe. With `terminal`, a new
// pty is the session's controlling terminal and `typed` is entered there once
// "passphrase: " has appeared; without, the session has no terminal at all.
// The child exits 0 when `body` returns true, 1 on a failure (its report on
// standard error), 2 when `body` returns false.
template <class Body>
child_run run_in_session(bool terminal, const std::string& typed, const std::string& piped, Body body)
{
    int master = -1, held_slave = -1;
    std::string slave_name;
    if (terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave_name = ::ptsname(master);
        // Held open here, so the screen stays readable whatever the child does.
        held_slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    }
    int in[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(err), 0);
    EXPECT_EQ(::write(in[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(in[1]);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (terminal) {
            int slave = ::open(slave_name.c_str(), O_RDWR);  // the first terminal opened becomes the session's
            ::close(slave);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        int code = 2;
        try {
            code = body() ? 0 : 2;
        } catch (const failure& f) {
            std::string text = failure_text(f, "kivo");
            (void)!::write(STDERR_FILENO, text.data(), text.size());
            code = 1;
        }
        ::_exit(code);
    }
    ::close(in[0]);
    ::close(err[1]);

    child_run run;
    bool answered = !terminal;
    int wstatus = 0;
    for (int waited = 0; waited < 60000; waited += 10) {
        if (terminal) {
            char buf[256];
            ::fcntl(master, F_SETFL, O_NONBLOCK);
            ssize_t n;
            while ((n = ::read(master, buf, sizeof buf)) > 0)
                run.screen.append(buf, static_cast<size_t>(n));
            if (!answered && run.screen.find("passphrase: ") != std::string::npos) {
                std::string line = typed + "\r";
                EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                answered = true;
            }
        }
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            break;
        }
        ::usleep(10000);
    }
    if (run.status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    }
    char buf[256];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0)
        run.errors.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    if (terminal) {
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            run.screen.append(buf, static_cast<size_t>(n));
        ::close(held_slave);
        ::close(master);
    }
    return run;
}

}  // namespace

// The data of the operation comes from standard input: the passphrase is
// asked on the terminal and standard input is left alone.
TEST(Passphrase, TerminalWhenStandardInputIsNotAllowed)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    write_key((dir / "sec"), sealed_under("typed\n", clear));
    auto body = [&] {
        seckey key;
        unlock((dir / "sec").c_str(), key, nullptr, false);
        char rest[64] = {};
        ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest - 1);
        return std::memcmp(&key.sigkey, clear.data(), 96) == 0 && n > 0 &&
               std::string(rest) == "message data\n";
    };
    child_run run = run_in_session(true, "typed", "message data\n", body);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.screen, "passphrase: \r\n");  // the prompt, and nothing typed echoed

    run = run_in_session(true, "wrong", "typed\n", body);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "kivo: sym decryption failed\n");
}

// With no terminal to be had at all, the library falls back to standard
// input, prompting on standard error.
TEST(Passphrase, NoTerminalAtAll)
{
    scratch_dir dir;
    std::array<uint8_t, 96> clear;
    write_key((dir / "sec"), sealed_under("typed\n", clear));
    child_run run = run_in_session(false, "", "typed\n", [&] {
        seckey key;
        unlock((dir / "sec").c_str(), key, nullptr, false);
        return std::memcmp(&key.sigkey, clear.data(), 96) == 0;
    });
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "passphrase: ");
}
