// The C calls of signing and verification: every call and every status,
// against what the command writes and reads. The command (KIVO_TEST_COMMAND) makes
// the keys and signs; the library verifies what it signed, and the command
// verifies what the library signed, in both forms. Every report the library
// makes for a refused signature is compared with the command's for the same
// bytes. HOME is unset for the whole program: no call may look for a key
// directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kivo.h"

namespace {

namespace fs = std::filesystem;

struct ran {
    int status;
    std::string out, err;
};

// Runs the command with `args`, standard input `input`, in `dir`.
ran run_kivo(const std::vector<std::string>& args, const std::string& input = {}, const fs::path& dir = {})
{
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err))
        std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(KIVO_TEST_COMMAND)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KIVO_TEST_COMMAND, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return s;
    };
    ran r;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::string text_of(const kivo_buf& b)
{
    return {reinterpret_cast<const char*>(b.data), b.len};
}

// A passphrase callback that gives its text and counts its calls.
struct giver {
    std::string passphrase;
    int calls = 0;
    static int fn(void* ctx, int purpose, char* buf, size_t cap, size_t* len)
    {
        auto* g = static_cast<giver*>(ctx);
        ++g->calls;
        if (purpose != KIVO_PASSPHRASE_UNLOCK || g->passphrase.size() > cap)
            return 1;
        std::memcpy(buf, g->passphrase.data(), g->passphrase.size());
        *len = g->passphrase.size();
        return 0;
    }
};

// Keys that the command made, once for the whole program: alice and bob
// without a passphrase, carol under one; the keyring of alice and bob; a
// message, and what the command signed of it in both forms.
class LibSign : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(std::getenv("HOME"), nullptr) << "the library's tests run with HOME unset";
        ASSERT_EQ(kivo_init(), 0);
        dir_ = new fs::path(fs::temp_directory_path() / ("kivo-lib-sign-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        for (const char* who : {"alice", "bob"}) {
            ran g = run_kivo({"-G", "-n", "-i", who, "-p", std::string(who) + ".pub", "-s", std::string(who) + ".sec"},
                             {}, *dir_);
            ASSERT_EQ(g.status, 0) << g.err;
        }
        ran g = run_kivo({"-G", "-i", "carol", "-p", "carol.pub", "-s", "carol.sec"}, "open sesame\n", *dir_);
        ASSERT_EQ(g.status, 0) << g.err;
        write_file(*dir_ / "msg", "Meet me at noon.\n");
        for (const auto& [form, x] : {std::pair{"", "msg.sig"}, std::pair{"-e", "msg.signed"}}) {
            std::vector<std::string> args{"-S", "-s", "alice.sec", "-m", "msg", "-x", x};
            if (*form)
                args.insert(args.begin() + 1, form);
            ran s = run_kivo(args, {}, *dir_);
            ASSERT_EQ(s.status, 0) << s.err;
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
    }

    void SetUp() override
    {
        for (const char* who : {"alice", "bob", "carol"}) {
            std::string pub = file(std::string(who) + ".pub");
            ASSERT_EQ(kivo_pubkey_parse(bytes(pub), pub.size(), who, &pk_[who[0] - 'a'], nullptr), KIVO_OK);
        }
        std::string ring = file("alice.pub") + file("bob.pub");
        ASSERT_EQ(kivo_keyring_parse(bytes(ring), ring.size(), "ring", &ring_, nullptr), KIVO_OK);
        message_ = file("msg");
    }
    void TearDown() override
    {
        for (kivo_pubkey* pk : pk_)
            kivo_pubkey_free(pk);
        kivo_keyring_free(ring_);
        kivo_error_clear(&err_);
        kivo_buf_free(&s_out_);
    }

    static std::string file(const std::string& name) { return read_file(*dir_ / name); }
    static fs::path path(const std::string& name) { return *dir_ / name; }

    // A secret key as the command wrote it, unlocked (carol's with her passphrase).
    kivo_seckey* unlocked(const std::string& who)
    {
        std::string text = file(who + ".sec");
        kivo_seckey* sk = nullptr;
        EXPECT_EQ(kivo_seckey_parse(bytes(text), text.size(), who.c_str(), &sk, nullptr), KIVO_OK);
        giver g{"open sesame"};
        EXPECT_EQ(kivo_seckey_unlock(sk, &giver::fn, &g, nullptr), KIVO_OK);
        return sk;
    }

    kivo_status verify(const kivo_pubkey* pk, const kivo_keyring* ring, const char* signer, const std::string& msg,
                       const std::string& sig, const char* name = "msg.sig")
    {
        return kivo_verify(pk, ring, signer, bytes(msg), msg.size(), bytes(sig), sig.size(), name, &err_);
    }
    kivo_status verify_signed(const kivo_pubkey* pk, const kivo_keyring* ring, const char* signer,
                              const std::string& text, size_t* off = nullptr, size_t* len = nullptr,
                              const char* name = "msg.signed")
    {
        return kivo_verify_signed(pk, ring, signer, bytes(text), text.size(), name, off, len, &err_);
    }
    std::string message() const { return err_.message ? err_.message : "(none)"; }

    static fs::path* dir_;
    kivo_pubkey* pk_[3] = {};  // alice, bob, carol
    kivo_keyring* ring_ = nullptr;
    std::string message_;
    kivo_error err_ = {};
    kivo_buf s_out_ = {};
};

fs::path* LibSign::dir_ = nullptr;

// What the command signed verifies in memory, by each way of finding the key,
// and the signed message's body is handed back where it lies.
TEST_F(LibSign, TheCommandsSignaturesVerifyInTheLibrary)
{
    const kivo_pubkey* alice = pk_[0];
    const kivo_pubkey* bob = pk_[1];
    const std::string sig = file("msg.sig");
    const std::string signed_text = file("msg.signed");
    EXPECT_TRUE(sig.starts_with("-----BEGIN KIVO SIGNATURE-----\nident:alice\n"));

    EXPECT_EQ(verify(alice, nullptr, nullptr, message_, sig), KIVO_OK) << message();
    EXPECT_EQ(err_.message, nullptr);
    EXPECT_EQ(verify(nullptr, ring_, nullptr, message_, sig), KIVO_OK) << message();
    EXPECT_EQ(verify(nullptr, ring_, "alice", message_, sig), KIVO_OK) << message();
    EXPECT_EQ(verify(alice, ring_, "bob", message_, sig), KIVO_OK) << "pk comes before the keyring";

    size_t off = 99, len = 99;
    EXPECT_EQ(verify_signed(alice, nullptr, nullptr, signed_text, &off, &len), KIVO_OK) << message();
    EXPECT_EQ(off, 36u);
    EXPECT_EQ(signed_text.substr(off, len), message_);
    EXPECT_EQ(verify_signed(nullptr, ring_, nullptr, signed_text), KIVO_OK) << message();
    EXPECT_EQ(verify_signed(nullptr, ring_, "alice", signed_text, nullptr, &len), KIVO_OK) << message();

    // Another key pair's key, by pk or by naming its owner: the wrong key,
    // found by fingerprint before any cryptography.
    const std::string wrong = "verification failed: checked against wrong key";
    EXPECT_EQ(verify(bob, nullptr, nullptr, message_, sig), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), wrong);
    EXPECT_EQ(verify(nullptr, ring_, "bob", message_, sig), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), wrong);
    off = len = 7;
    EXPECT_EQ(verify_signed(nullptr, ring_, "bob", signed_text, &off, &len), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), wrong);
    EXPECT_EQ(off + len, 14u) << "outputs are set only on KIVO_OK";
}

// What the library signs is what the command writes, byte for byte (Ed25519
// signs deterministically), and the command verifies it: both forms, with a
// key made without a passphrase and with one unlocked through the callback.
TEST_F(LibSign, TheLibrarysSignaturesVerifyWithTheCommand)
{
    for (const std::string who : {"alice", "carol"}) {
        SCOPED_TRACE(who);
        kivo_seckey* sk = unlocked(who);
        for (unsigned flags : {0u, unsigned{KIVO_EMBED}, unsigned{KIVO_EMBED | KIVO_BINARY | KIVO_STATIC}}) {
            SCOPED_TRACE(flags);
            const bool embedded = flags & KIVO_EMBED;
            kivo_buf out = {};
            ASSERT_EQ(kivo_sign(sk, bytes(message_), message_.size(), "msg", flags, &out, &err_), KIVO_OK)
                << message();
            const std::string name = embedded ? "lib.signed" : "lib.sig";
            write_file(path(name), text_of(out));
            kivo_buf_free(&out);
            EXPECT_EQ(out.data, nullptr);

            ran v = embedded ? run_kivo({"-V", "-p", who + ".pub", "-x", name}, {}, *dir_)
                             : run_kivo({"-V", "-p", who + ".pub", "-m", "msg", "-x", name}, {}, *dir_);
            EXPECT_EQ(v.status, 0) << v.err;
            EXPECT_EQ(v.out, "Signature Verified\n");

            // The command's own output for the same key and message.
            const std::string theirs = who + (embedded ? ".cmd.signed" : ".cmd.sig");
            std::vector<std::string> args{"-S", "-s", who + ".sec", "-m", "msg", "-x", theirs};
            if (embedded)
                args.insert(args.begin() + 1, "-e");
            ran s = run_kivo(args, "open sesame\n", *dir_);
            ASSERT_EQ(s.status, 0) << s.err;
            EXPECT_EQ(file(name), file(theirs));
        }
        kivo_seckey_free(sk);
    }
}

// kivo_sign's statuses in their order, each with the command's report.
TEST_F(LibSign, SignRefusesWithItsStatuses)
{
    kivo_seckey* alice = unlocked("alice");
    std::string carol_text = file("carol.sec");
    kivo_seckey* sealed = nullptr;
    ASSERT_EQ(kivo_seckey_parse(bytes(carol_text), carol_text.size(), "carol.sec", &sealed, nullptr), KIVO_OK);
    ASSERT_EQ(kivo_seckey_sealed(sealed), 1);

    const std::string zero("a\0b\n", 4);
    const std::string marked = "top\n-----BEGIN KIVO SIGNATURE-----\n";
    const std::string never = "signed message of NAME would never verify: it holds a zero byte, or "
                              "\"-----BEGIN KIVO SIGNATURE-----\" at the end of a line; a detached signature (-S "
                              "without -e) signs it";
    struct row {
        const kivo_seckey* sk;
        const uint8_t* msg;
        size_t len;
        const char* name;
        unsigned flags;
        bool out;
        kivo_status status;
        std::string report;
    } rows[] = {
        {nullptr, bytes(message_), message_.size(), "m", 0, true, KIVO_E_ARGUMENT, ""},
        {alice, bytes(message_), message_.size(), "m", 0, false, KIVO_E_ARGUMENT, ""},
        {alice, nullptr, 1, "m", 0, true, KIVO_E_ARGUMENT, ""},
        {alice, bytes(message_), message_.size(), "m", 16, true, KIVO_E_ARGUMENT, ""},
        {alice, bytes(message_), message_.size(), "m", 0x80000000u | KIVO_EMBED, true, KIVO_E_ARGUMENT, ""},
        {sealed, bytes(message_), message_.size(), "m", 0, true, KIVO_E_ARGUMENT, ""},
        {alice, bytes(zero), zero.size(), "NAME", KIVO_EMBED, true, KIVO_E_REFUSED, never},
        {alice, bytes(marked), marked.size(), "NAME", KIVO_EMBED, true, KIVO_E_REFUSED, never},
        {alice, bytes(zero), zero.size(), nullptr, KIVO_EMBED, true, KIVO_E_REFUSED,
         "signed message of - would never verify: it holds a zero byte, or \"-----BEGIN KIVO SIGNATURE-----\" at "
         "the end of a line; a detached signature (-S without -e) signs it"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags << " len " << r.len);
        kivo_buf out = {reinterpret_cast<uint8_t*>(&out), 12345};  // must stay as it is
        const kivo_buf before = out;
        EXPECT_EQ(kivo_sign(r.sk, r.msg, r.len, r.name, r.flags, r.out ? &out : nullptr, &err_), r.status);
        EXPECT_EQ(err_.status, r.status);
        EXPECT_NE(err_.message, nullptr);
        if (!r.report.empty()) {
            EXPECT_EQ(message(), r.report);
        }
        EXPECT_EQ(out.data, before.data);
        EXPECT_EQ(out.len, before.len);
    }

    // The same refusals as the command's, for the same message.
    write_file(path("zero"), zero);
    ran s = run_kivo({"-S", "-e", "-s", "alice.sec", "-m", "zero", "-x", "zero.signed"}, {}, *dir_);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(kivo_sign(alice, bytes(zero), zero.size(), "zero", KIVO_EMBED, &s_out_, &err_),
              KIVO_E_REFUSED);
    EXPECT_EQ(s.err, "kivo: " + message() + "\n");
    EXPECT_FALSE(fs::exists(path("zero.signed")));
    // Without KIVO_EMBED the same message is signed, all of it.
    ASSERT_EQ(kivo_sign(alice, bytes(zero), zero.size(), "zero", 0, &s_out_, &err_), KIVO_OK);
    EXPECT_EQ(verify(pk_[0], nullptr, nullptr, zero, text_of(s_out_)), KIVO_OK) << message();
    kivo_buf_free(&s_out_);
    // An empty message, by a NULL pointer, is signed too.
    ASSERT_EQ(kivo_sign(alice, nullptr, 0, nullptr, KIVO_EMBED, &s_out_, &err_), KIVO_OK);
    EXPECT_EQ(verify_signed(pk_[0], nullptr, nullptr, text_of(s_out_)), KIVO_OK) << message();
    kivo_buf_free(&s_out_);

    // Longer than 2^30 bytes: refused by its length alone, the bytes never read.
    const size_t huge = (size_t{1} << 30) + 1;
    void* untouched = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(untouched, MAP_FAILED);
    for (unsigned flags : {0u, unsigned{KIVO_EMBED}}) {
        EXPECT_EQ(kivo_sign(alice, static_cast<uint8_t*>(untouched), huge, "big", flags, &s_out_, &err_),
                  KIVO_E_REFUSED);
        EXPECT_EQ(message(), "msg too large in big");
    }
    ::munmap(untouched, huge);

    kivo_seckey_free(alice);
    kivo_seckey_free(sealed);
}

// Running out of memory for the output is KIVO_E_NOMEM, nothing handed out:
// in a child whose address space is held to what it has, plus a little.
TEST_F(LibSign, SignReportsLackOfMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#else
    kivo_seckey* alice = unlocked("alice");
    const size_t size = size_t{256} << 20;
    void* big = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    std::memset(big, 'x', size);
    pid_t pid = ::fork();
    if (pid == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                                          (size_t{64} << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(2);
        kivo_buf out = {};
        kivo_error err = {};
        kivo_status s = kivo_sign(alice, static_cast<uint8_t*>(big), size, "big", KIVO_EMBED, &out, &err);
        bool right = s == KIVO_E_NOMEM && err.status == KIVO_E_NOMEM && out.data == nullptr && err.message &&
                     std::strcmp(err.message, "out of memory") == 0;
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::munmap(big, size);
    kivo_seckey_free(alice);
#endif
}

// kivo_verify's statuses: each refused signature file gets the report the
// command prints for the same bytes (-V -p alice.pub -m msg -x FILE).
TEST_F(LibSign, VerifyRefusesAsTheCommandDoes)
{
    const std::string sig = file("msg.sig");
    const std::string b64 = sig.substr(sig.find("ident:alice\n") + 12, 102);
    std::string flipped = sig;
    char& c = flipped[sig.find("ident:alice\n") + 12 + 90];  // inside the Ed25519 signature's base64
    c = c == 'A' ? 'B' : 'A';
    struct row {
        std::string text;
        std::string message;  // "-V -m" with it; empty: the message itself
        kivo_status status;
    } rows[] = {
        {"", "", KIVO_E_FORMAT},
        {"-----BEGIN KIVO SIGNATURE-----\n", "", KIVO_E_FORMAT},
        {"-----BEGIN KIVO SIGNATURE-----\nident:alice\n" + b64.substr(0, 50) + "\n-----END KIVO SIGNATURE-----\n", "",
         KIVO_E_FORMAT},
        {"-----BEGIN KIVO SIGNATURE-----\nidnt:alice\n" + b64 + "-----END KIVO SIGNATURE-----\n", "",
         KIVO_E_FORMAT},
        {"-----BEGIN KIVO SIGNATURE-----\nident:alice", "", KIVO_E_FORMAT},
        {file("alice.pub"), "", KIVO_E_FORMAT},  // a public key is no signature
        {std::string(sig).insert(10, 1, '\0'), "", KIVO_E_FORMAT},  // the text ends at the zero byte
        {flipped, "", KIVO_E_SIGNATURE},
        {sig, "Meet me at one.\n", KIVO_E_SIGNATURE},
        {file("msg.signed"), "", KIVO_E_FORMAT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::string msg = r.message.empty() ? message_ : r.message;
        write_file(path("bad.sig"), r.text);
        write_file(path("bad.msg"), msg);
        EXPECT_EQ(verify(pk_[0], nullptr, nullptr, msg, r.text, path("bad.sig").c_str()), r.status) << message();
        EXPECT_EQ(err_.status, r.status);
        ran v = run_kivo({"-V", "-p", "alice.pub", "-m", "bad.msg", "-x", path("bad.sig")}, {}, *dir_);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.err, "kivo: " + message() + "\n");
    }

    // The key: none found for the identity, by the keyring or by the signer.
    EXPECT_EQ(verify(nullptr, ring_, "nobody\x1b[2J", message_, sig), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), "unable to find a pubkey for nobody\\x1b[2J");
    std::string ring_text = file("bob.pub");
    kivo_keyring* only_bob = nullptr;
    ASSERT_EQ(kivo_keyring_parse(bytes(ring_text), ring_text.size(), nullptr, &only_bob, nullptr), KIVO_OK);
    EXPECT_EQ(verify(nullptr, only_bob, nullptr, message_, sig), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), "unable to find a pubkey for alice");
    // The signature's format is judged before the key is looked for.
    EXPECT_EQ(verify(nullptr, only_bob, nullptr, message_, "junk"), KIVO_E_FORMAT);
    EXPECT_EQ(message(), "invalid key: msg.sig");
    kivo_keyring_free(only_bob);

    // The arguments, then the lengths.
    EXPECT_EQ(verify(nullptr, nullptr, "alice", message_, sig), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, nullptr, 1, bytes(sig), sig.size(), "s", &err_), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, bytes(message_), 1, nullptr, 1, "s", &err_), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, bytes(message_), message_.size(), nullptr, 0, nullptr, &err_),
              KIVO_E_FORMAT);
    EXPECT_EQ(message(), "invalid key: -");
    const size_t huge = (size_t{1} << 30) + 1;
    void* untouched = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(untouched, MAP_FAILED);
    auto* far = static_cast<const uint8_t*>(untouched);
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, far, huge, bytes(sig), sig.size(), "s", &err_), KIVO_E_REFUSED);
    EXPECT_EQ(message(), "msg too large in -");
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, bytes(message_), message_.size(), far, huge, "s", &err_),
              KIVO_E_REFUSED);
    EXPECT_EQ(message(), "msg too large in s");
    EXPECT_EQ(kivo_verify_signed(pk_[0], nullptr, nullptr, far, huge, "big", nullptr, nullptr, &err_), KIVO_E_REFUSED);
    EXPECT_EQ(message(), "msg too large in big");
    ::munmap(untouched, huge);

    // err may be NULL; an earlier message is freed when the next call clears it.
    EXPECT_EQ(verify(pk_[1], nullptr, nullptr, message_, sig), KIVO_E_NO_KEY);
    EXPECT_EQ(kivo_verify(pk_[0], nullptr, nullptr, bytes(message_), message_.size(), bytes(sig), sig.size(), "s",
                          nullptr),
              KIVO_OK);
    EXPECT_EQ(verify(pk_[0], nullptr, nullptr, message_, sig), KIVO_OK);
    EXPECT_EQ(err_.status, KIVO_OK);
    EXPECT_EQ(err_.message, nullptr);
}

// kivo_verify_signed's statuses: each refused signed message gets the report
// the command prints for the same bytes (-V -p alice.pub -x FILE).
TEST_F(LibSign, VerifySignedRefusesAsTheCommandDoes)
{
    const std::string good = file("msg.signed");
    const size_t part = good.find("-----BEGIN KIVO SIGNATURE-----\n");
    std::string altered = good;
    altered[40] ^= 1;  // in the message
    struct row {
        std::string text;
        kivo_status status;
    } rows[] = {
        {"", KIVO_E_FORMAT},
        {good.substr(0, good.size() - 1), KIVO_E_FORMAT},  // the END marker without its line end
        {good.substr(0, part) + "-----BEGIN KIVO SIGNATURE-----\nidnt:a\n" + good.substr(part + 43),
         KIVO_E_FORMAT},
        {good.substr(0, part) + "-----BEGIN KIVO SIGNATURE-----\nident:alice" + "-----END KIVO SIGNED MESSAGE-----\n",
         KIVO_E_FORMAT},
        {std::string(good).insert(part, 1, '\0'), KIVO_E_FORMAT},  // the text ends at the zero byte
        {file("msg.sig"), KIVO_E_FORMAT},
        {altered, KIVO_E_SIGNATURE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_file(path("bad.signed"), r.text);
        size_t off = 5, len = 6;
        EXPECT_EQ(verify_signed(pk_[0], nullptr, nullptr, r.text, &off, &len, path("bad.signed").c_str()), r.status)
            << message();
        EXPECT_EQ(off + len, 11u);
        ran v = run_kivo({"-V", "-p", "alice.pub", "-x", path("bad.signed")}, {}, *dir_);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.err, "kivo: " + message() + "\n");
    }
    EXPECT_EQ(verify_signed(nullptr, ring_, "nobody", good), KIVO_E_NO_KEY);
    EXPECT_EQ(message(), "unable to find a pubkey for nobody");
    EXPECT_EQ(verify_signed(nullptr, nullptr, nullptr, good), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_verify_signed(pk_[0], nullptr, nullptr, nullptr, 3, "n", nullptr, nullptr, &err_), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_verify_signed(pk_[0], nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &err_),
              KIVO_E_FORMAT);
    EXPECT_EQ(message(), "invalid signature: -");

    // Text after the END line is not looked at; the body is where it lies.
    const std::string more = good + "trailing\n";
    size_t off = 0, len = 0;
    EXPECT_EQ(verify_signed(pk_[0], nullptr, nullptr, more, &off, &len), KIVO_OK) << message();
    EXPECT_EQ(more.substr(off, len), message_);
}

}  // namespace
