// The C calls of encrypted messages: kivo_inspect, kivo_encrypt and
// kivo_decrypt, every status each can return, and the two ways between the
// library and the command: what `kivo -E` wrote opens with kivo_decrypt,
// and what kivo_encrypt made opens with `kivo -D`, for every scheme in both
// forms. The calls run with HOME unset: none may look for a key directory.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sodium.h>

#include "kivo.h"
#include "crypt/container.hpp"
#include "wipe_log.hpp"

namespace {

namespace fs = std::filesystem;
using kivo_test::wipe_log;

std::string kivo_binary()
{
    const char* k = std::getenv("KIVO");
    return k && *k ? k : KIVO_TEST_COMMAND;
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& s)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string text(const kivo_buf& b) { return std::string(reinterpret_cast<const char*>(b.data), b.len); }

// One run of the command in `dir`, with `input` on standard input (never a
// terminal: the child has a session of its own) and HOME set for it alone.
struct run_result {
    int status;
    std::string err;
};
run_result run_kivo(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "")
{
    const fs::path in = dir / ".stdin", err = dir / ".stderr";
    write_file(in, input);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        std::vector<std::string> all{kivo_binary()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "HOME=" + (dir / "home").string();
        char* envp[] = {home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, read_file(err)};
}

// The passphrase callback of these tests: gives `passphrase` (its bytes as
// they are), or declines; counts its calls and notes their purpose.
struct asker {
    std::string passphrase;
    bool decline = false;
    int calls = 0;
    int purpose = -1;
};
extern "C" int give_passphrase(void* ctx, int purpose, char* buf, size_t cap, size_t* len)
{
    auto* a = static_cast<asker*>(ctx);
    ++a->calls;
    a->purpose = purpose;
    if (a->decline || a->passphrase.size() > cap)
        return 1;
    std::memcpy(buf, a->passphrase.data(), a->passphrase.size());
    *len = a->passphrase.size();
    return 0;
}

// A record that a failing call must leave as it was.
uint8_t untouched_byte = 0;
const kivo_buf untouched_buf = {&untouched_byte, 7};

const std::string message = "attack at dawn; the papers are under the third stone\n";
const std::string passphrase = "carol's long passphrase";

// The key pairs and keyring that every test shares, made once by the
// command: alice and bob without a passphrase, carol under one; and the
// messages the command wrote with them, every scheme in both forms.
class Crypt : public ::testing::Test {
protected:
    static inline fs::path dir;
    static inline kivo_pubkey *alice_pub = nullptr, *bob_pub = nullptr, *carol_pub = nullptr;
    static inline kivo_seckey *alice_sec = nullptr, *bob_sec = nullptr, *carol_sec = nullptr,
                              *carol_sealed = nullptr;
    static inline kivo_keyring* ring = nullptr;  // alice's and bob's entries
    // By scheme and form ("sym.enc", "sym.bin", "pass.enc", "static.enc", ...).
    static inline std::map<std::string, std::string> made;

    static void SetUpTestSuite()
    {
        ::unsetenv("HOME");
        ASSERT_EQ(kivo_init(), 0);
        char templ[] = "/tmp/kivo-lib-crypt-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        fs::create_directories(dir / "home" / ".kivo");
        for (const char* who : {"alice", "bob"})
            ASSERT_EQ(run_kivo(dir, {"-G", "-n", "-i", who, "-p", std::string(who) + ".pub", "-s",
                                     std::string(who) + ".sec"}).status,
                      0);
        ASSERT_EQ(run_kivo(dir, {"-G", "-i", "carol", "-p", "carol.pub", "-s", "carol.sec"}, passphrase + "\n")
                      .status,
                  0);
        write_file(dir / "home" / ".kivo" / "pubkeyring", read_file(dir / "alice.pub") + read_file(dir / "bob.pub"));
        write_file(dir / "msg", message);

        alice_pub = pubkey("alice.pub");
        bob_pub = pubkey("bob.pub");
        carol_pub = pubkey("carol.pub");
        alice_sec = seckey("alice.sec");
        bob_sec = seckey("bob.sec");
        carol_sealed = seckey("carol.sec");
        carol_sec = seckey("carol.sec");
        asker a{passphrase};
        ASSERT_EQ(kivo_seckey_unlock(carol_sec, give_passphrase, &a, nullptr), KIVO_OK);
        std::string r = read_file(dir / "home" / ".kivo" / "pubkeyring");
        ASSERT_EQ(kivo_keyring_parse(bytes(r), r.size(), "pubkeyring", &ring, nullptr), KIVO_OK);

        for (const char* form : {"enc", "bin"}) {
            std::vector<std::string> b = std::string(form) == "bin" ? std::vector<std::string>{"-b"}
                                                                    : std::vector<std::string>{};
            auto enc = [&](const std::string& out, std::vector<std::string> args, const std::string& in = "") {
                args.insert(args.begin(), b.begin(), b.end());
                args.insert(args.begin(), "-E");
                args.insert(args.end(), {"-m", "msg", "-x", out});
                ASSERT_EQ(run_kivo(dir, args, in).status, 0) << out;
                made[out] = read_file(dir / out);
            };
            enc(std::string("sym.") + form, {"-n"});
            enc(std::string("pass.") + form, {}, passphrase + "\n");
            enc(std::string("static.") + form, {"-1", "-p", "bob.pub", "-s", "alice.sec"});
            enc(std::string("eph.") + form, {"-p", "bob.pub", "-s", "alice.sec"});
            enc(std::string("ring.") + form, {"-i", "bob", "-s", "alice.sec"});
            made[std::string("anon.") + form] = anonymous(std::string(form) == "bin");
        }
    }

    static void TearDownTestSuite()
    {
        for (kivo_pubkey* k : {alice_pub, bob_pub, carol_pub})
            kivo_pubkey_free(k);
        for (kivo_seckey* k : {alice_sec, bob_sec, carol_sec, carol_sealed})
            kivo_seckey_free(k);
        kivo_keyring_free(ring);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static kivo_pubkey* pubkey(const char* file)
    {
        std::string t = read_file(dir / file);
        kivo_pubkey* k = nullptr;
        EXPECT_EQ(kivo_pubkey_parse(bytes(t), t.size(), file, &k, nullptr), KIVO_OK);
        return k;
    }
    static kivo_seckey* seckey(const char* file)
    {
        std::string t = read_file(dir / file);
        kivo_seckey* k = nullptr;
        EXPECT_EQ(kivo_seckey_parse(bytes(t), t.size(), file, &k, nullptr), KIVO_OK);
        return k;
    }

    // An anonymous message to bob, which kivo never writes: the container
    // made here, the box with libsodium from a fresh key pair.
    static std::string anonymous(bool binary)
    {
        kivo::anonymous_header h;
        kivo::set_tag(h.encalg, "eS");
        kivo_pubkey_fingerprint(bob_pub, h.pubfingerprint.data());
        std::array<uint8_t, 32> eph_secret;
        crypto_box_keypair(h.ephpubkey.data(), eph_secret.data());
        randombytes_buf(h.nonce.data(), h.nonce.size());
        std::string pub = read_file(dir / "bob.pub");
        // bob's Curve25519 public key: the last 32 bytes of his record.
        std::array<uint8_t, 76> record;
        std::string b64 = pub.substr(pub.find('\n', pub.find("ident:")) + 1);
        b64 = b64.substr(0, b64.find("-----"));
        b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
        size_t n = 0;
        EXPECT_EQ(sodium_base642bin(record.data(), record.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        auto* data = static_cast<uint8_t*>(std::malloc(message.size() + 1));
        std::memcpy(data, message.data(), message.size());
        EXPECT_EQ(crypto_box_detached(data, h.tag.data(), data, message.size(), h.nonce.data(), record.data() + 44,
                                      eph_secret.data()),
                  0);
        kivo::encrypted_message_text t = kivo::write_encrypted_message(
            kivo::bytes_of(h), "anyone", kivo::heap_buffer(data, message.size(), kivo::secrecy::none), binary);
        std::string out;
        for (auto piece : t.pieces())
            out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return out;
    }

    // kivo_decrypt of a made message; returns the status, and the plaintext
    // in `plain` on KIVO_OK (left untouched otherwise, which is checked).
    static kivo_status decrypt(const std::string& enc, const kivo_seckey* sk, const kivo_pubkey* peer,
                               const kivo_keyring* r, const char* sender, asker* a, std::string& plain,
                               std::string* report = nullptr, const char* name = "c")
    {
        kivo_buf out = untouched_buf;
        kivo_error err = {};
        kivo_status s = kivo_decrypt(sk, peer, r, sender, a ? give_passphrase : nullptr, a, bytes(enc), enc.size(),
                                     name, &out, &err);
        EXPECT_EQ(err.status, s);
        if (s == KIVO_OK) {
            EXPECT_EQ(err.message, nullptr);
            plain = text(out);
            kivo_buf_free(&out);
            EXPECT_EQ(out.data, nullptr);
        } else {
            EXPECT_EQ(out.data, untouched_buf.data);
            EXPECT_EQ(out.len, untouched_buf.len);
            EXPECT_NE(err.message, nullptr);
        }
        if (report)
            *report = err.message ? err.message : "";
        kivo_error_clear(&err);
        return s;
    }
};

// What the command wrote, every scheme in both forms, opens with the
// library, each with what its kind needs.
TEST_F(Crypt, OpensWhatTheCommandWrote)
{
    for (const char* form : {"enc", "bin"}) {
        SCOPED_TRACE(form);
        auto m = [&](const char* scheme) { return made[std::string(scheme) + "." + form]; };
        std::string plain;
        asker a{passphrase};
        EXPECT_EQ(decrypt(m("sym"), nullptr, nullptr, nullptr, nullptr, nullptr, plain), KIVO_OK);
        EXPECT_EQ(plain, message);
        EXPECT_EQ(decrypt(m("pass"), nullptr, nullptr, nullptr, nullptr, &a, plain), KIVO_OK);
        EXPECT_EQ(plain, message);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.purpose, KIVO_PASSPHRASE_UNLOCK);
        for (const char* scheme : {"static", "eph", "ring"}) {
            SCOPED_TRACE(scheme);
            // bob, with alice's key given, or found in the keyring by the
            // identity the message carries, or by the sender named.
            plain.clear();
            EXPECT_EQ(decrypt(m(scheme), bob_sec, alice_pub, nullptr, nullptr, nullptr, plain), KIVO_OK);
            EXPECT_EQ(plain, message);
            plain.clear();
            EXPECT_EQ(decrypt(m(scheme), bob_sec, nullptr, ring, nullptr, nullptr, plain), KIVO_OK);
            EXPECT_EQ(plain, message);
            plain.clear();
            EXPECT_EQ(decrypt(m(scheme), bob_sec, nullptr, ring, "alice", nullptr, plain), KIVO_OK);
            EXPECT_EQ(plain, message);
        }
        // The static-key message read back by its sender: only with the
        // recipient named, by key or by keyring entry.
        plain.clear();
        EXPECT_EQ(decrypt(m("static"), alice_sec, bob_pub, nullptr, nullptr, nullptr, plain), KIVO_OK);
        EXPECT_EQ(plain, message);
        plain.clear();
        EXPECT_EQ(decrypt(m("static"), alice_sec, nullptr, ring, "bob", nullptr, plain), KIVO_OK);
        EXPECT_EQ(plain, message);
        std::string report;
        EXPECT_EQ(decrypt(m("static"), alice_sec, nullptr, ring, nullptr, nullptr, plain, &report), KIVO_E_NO_KEY);
        EXPECT_EQ(report, "fingerprint mismatch");
        plain.clear();
        EXPECT_EQ(decrypt(m("anon"), bob_sec, nullptr, nullptr, nullptr, nullptr, plain), KIVO_OK);
        EXPECT_EQ(plain, message);
    }
}

// What the library made, every scheme in both forms, opens with `kivo -D`.
TEST_F(Crypt, TheCommandOpensWhatTheLibraryMade)
{
    struct row {
        const char* name;
        const kivo_seckey* from;
        const kivo_pubkey* to;
        unsigned flags;
        std::vector<std::string> args;  // of -D
        bool asks;                      // the passphrase is asked, of the callback and of -D
    };
    const std::vector<row> rows = {
        {"sym", nullptr, nullptr, KIVO_NO_PASSPHRASE, {}, false},
        {"pass", nullptr, nullptr, 0, {}, true},
        {"static", alice_sec, bob_pub, KIVO_STATIC, {"-p", "alice.pub", "-s", "bob.sec"}, false},
        {"static-own", alice_sec, bob_pub, KIVO_STATIC, {"-p", "bob.pub", "-s", "alice.sec"}, false},
        {"eph", alice_sec, bob_pub, 0, {"-p", "alice.pub", "-s", "bob.sec"}, false},
        {"eph-ring", alice_sec, bob_pub, 0, {"-s", "bob.sec"}, false},
        {"carol", carol_sec, bob_pub, 0, {"-p", "carol.pub", "-s", "bob.sec"}, false},
    };
    for (const row& r : rows) {
        for (bool binary : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (binary ? " binary" : " armored"));
            asker a{passphrase};
            kivo_buf out = {};
            kivo_error err = {};
            ASSERT_EQ(kivo_encrypt(r.from, r.to, give_passphrase, &a, bytes(message), message.size(), "msg",
                                   r.flags | (binary ? KIVO_BINARY : 0), &out, &err),
                      KIVO_OK)
                << (err.message ? err.message : "");
            EXPECT_EQ(a.calls, r.asks ? 1 : 0);
            if (r.asks) {
                EXPECT_EQ(a.purpose, KIVO_PASSPHRASE_NEW);
            }
            std::string enc = text(out);
            kivo_buf_free(&out);
            EXPECT_EQ(enc.starts_with(std::string("KMB\0", 4)), binary);
            write_file(dir / "lib.enc", enc);
            std::vector<std::string> args{"-D"};
            args.insert(args.end(), r.args.begin(), r.args.end());
            args.insert(args.end(), {"-x", "lib.enc", "-m", "lib.out"});
            fs::remove(dir / "lib.out");
            run_result res = run_kivo(dir, args, r.asks ? passphrase + "\n" : "");
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(read_file(dir / "lib.out"), message);
            // And the library reads its own kind and identity back.
            char kind[3] = {}, ident[64] = {};
            ASSERT_EQ(kivo_inspect(bytes(enc), enc.size(), "lib.enc", kind, ident, nullptr), KIVO_OK);
            EXPECT_STREQ(ident, r.from ? kivo_seckey_ident(r.from) : "<symmetric>");
            EXPECT_STREQ(kind, !r.to ? "SP" : (r.flags & KIVO_STATIC) ? "CS" : "eC");
        }
    }
}

TEST_F(Crypt, InspectTellsKindAndIdentity)
{
    const std::map<std::string, std::pair<const char*, const char*>> expected = {
        {"sym", {"SP", "<symmetric>"}}, {"pass", {"SP", "<symmetric>"}}, {"static", {"CS", "alice"}},
        {"eph", {"eC", "alice"}},       {"ring", {"eC", "alice"}},       {"anon", {"eS", "anyone"}},
    };
    for (const auto& [scheme, want] : expected) {
        for (const char* form : {"enc", "bin"}) {
            const std::string& enc = made[scheme + "." + form];
            char kind[3] = {'x', 'x', 'x'}, ident[64] = {};
            kivo_error err = {};
            ASSERT_EQ(kivo_inspect(bytes(enc), enc.size(), nullptr, kind, ident, &err), KIVO_OK) << scheme << form;
            EXPECT_STREQ(kind, want.first);
            EXPECT_STREQ(ident, want.second);
            EXPECT_EQ(err.message, nullptr);
        }
    }
}

// Every status of kivo_inspect, the outputs untouched on each.
TEST_F(Crypt, InspectStatuses)
{
    const std::string good = made["eph.enc"];
    std::string altered_kind = made["eph.bin"];
    altered_kind[4] = 'x';
    struct row {
        const uint8_t* enc;
        size_t len;
        const char* name;
        bool outputs;
        kivo_status status;
        const char* report;
    };
    const row rows[] = {
        {bytes(good), good.size(), "c", false, KIVO_E_ARGUMENT, nullptr},
        {nullptr, 5, "c", true, KIVO_E_ARGUMENT, nullptr},
        {bytes(good), (size_t{1} << 30) + 1, "big", true, KIVO_E_REFUSED, "msg too large in big"},
        {bytes(good), 10, "c", true, KIVO_E_FORMAT, "invalid encrypted message: c"},
        {bytes(good), 10, nullptr, true, KIVO_E_FORMAT, "invalid encrypted message: -"},
        {nullptr, 0, "empty", true, KIVO_E_FORMAT, "invalid encrypted message: empty"},
        {bytes(altered_kind), altered_kind.size(), "c", true, KIVO_E_FORMAT, "invalid encrypted message: c"},
    };
    for (const row& r : rows) {
        char kind[3] = {'k', 'k', 'k'}, ident[64] = {'i'};
        kivo_error err = {};
        kivo_status s = kivo_inspect(r.enc, r.len, r.name, r.outputs ? kind : nullptr, r.outputs ? ident : nullptr, &err);
        EXPECT_EQ(s, r.status) << (err.message ? err.message : "");
        EXPECT_EQ(err.status, r.status);
        if (r.report) {
            EXPECT_STREQ(err.message, r.report);
        }
        EXPECT_EQ(std::string(kind, 3), "kkk");
        EXPECT_EQ(ident[0], 'i');
        kivo_error_clear(&err);
        // err may be NULL: the same status.
        EXPECT_EQ(kivo_inspect(r.enc, r.len, r.name, r.outputs ? kind : nullptr, r.outputs ? ident : nullptr, nullptr),
                  r.status);
    }
    // The armored form's own reports, and its zero-byte rule.
    std::string no_ident = "-----BEGIN KIVO ENCRYPTED MESSAGE-----\nidnt: x\n";
    std::string cut = good;
    cut[good.find("-----END")] = '\0';
    for (const auto& [enc, report] : std::vector<std::pair<std::string, const char*>>{
             {no_ident, "no ident found: idnt: x"},
             {"-----BEGIN KIVO ENCRYPTED MESSAGE-----\nident:x", "invalid header"},
             {cut, "invalid encrypted message: c"},
             // The text ends at the zero byte: an ident line without its end.
             {"-----BEGIN KIVO ENCRYPTED MESSAGE-----\nident:alice" + std::string(1, '\0') + "x\n" +
                  good.substr(good.find('\n', 40) + 1),
              "invalid header"}}) {
        char kind[3], ident[64];
        kivo_error err = {};
        EXPECT_EQ(kivo_inspect(bytes(enc), enc.size(), "c", kind, ident, &err), KIVO_E_FORMAT);
        EXPECT_STREQ(err.message, report);
        kivo_error_clear(&err);
    }
}

// Every status of kivo_encrypt. The message of the refusals for size lies
// in a mapping never touched: the size is refused before it is read.
TEST_F(Crypt, EncryptStatuses)
{
    const size_t huge = 800u << 20;
    void* region = ::mmap(nullptr, huge + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const auto* big = static_cast<const uint8_t*>(region);

    // A recipient key whose Curve25519 half is of low order: no box can be
    // made to it.
    std::string weak = read_file(dir / "bob.pub");
    {
        std::string b64 = weak.substr(weak.find('\n', weak.find("ident:")) + 1);
        b64 = b64.substr(0, b64.find("-----"));
        std::string flat = b64;
        flat.erase(std::remove(flat.begin(), flat.end(), '\n'), flat.end());
        std::array<uint8_t, 76> record;
        size_t n = 0;
        ASSERT_EQ(sodium_base642bin(record.data(), record.size(), flat.data(), flat.size(), nullptr, &n, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        std::fill(record.begin() + 44, record.end(), 0);
        char enc[128];
        sodium_bin2base64(enc, sizeof enc, record.data(), record.size(), sodium_base64_VARIANT_ORIGINAL);
        weak.replace(weak.find(b64), b64.size(), std::string(enc) + "\n");
    }
    kivo_pubkey* weak_pub = nullptr;
    ASSERT_EQ(kivo_pubkey_parse(bytes(weak), weak.size(), "weak.pub", &weak_pub, nullptr), KIVO_OK);

    struct row {
        const char* what;
        const kivo_seckey* from;
        const kivo_pubkey* to;
        asker a;
        bool fn;
        const uint8_t* msg;
        size_t len;
        unsigned flags;
        bool out;
        kivo_status status;
        const char* report;  // nullptr: not compared
    };
    const uint8_t* m = bytes(message);
    const size_t n = message.size();
    std::vector<row> rows = {
        {"out NULL", nullptr, nullptr, {}, false, m, n, KIVO_NO_PASSPHRASE, false, KIVO_E_ARGUMENT, nullptr},
        {"undefined flag", nullptr, nullptr, {}, false, m, n, KIVO_NO_PASSPHRASE | 16, true, KIVO_E_ARGUMENT, nullptr},
        {"to without from", nullptr, bob_pub, {}, false, m, n, 0, true, KIVO_E_ARGUMENT, nullptr},
        {"sealed sender", carol_sealed, bob_pub, {}, false, m, n, 0, true, KIVO_E_ARGUMENT, nullptr},
        {"no callback", nullptr, nullptr, {}, false, m, n, 0, true, KIVO_E_ARGUMENT, nullptr},
        {"msg NULL", nullptr, nullptr, {}, false, nullptr, 1, KIVO_NO_PASSPHRASE, true, KIVO_E_ARGUMENT, nullptr},
        {"over 2^30", nullptr, nullptr, {}, false, big, (size_t{1} << 30) + 1, KIVO_NO_PASSPHRASE, true,
         KIVO_E_REFUSED, "msg too large in m"},
        {"armored too large", alice_sec, bob_pub, {}, false, big, huge, 0, true, KIVO_E_REFUSED,
         "encrypted message of m would be too large to read back; -b may fit"},
        {"armored too large, passphrase", nullptr, nullptr, {passphrase}, true, big, huge, 0, true, KIVO_E_REFUSED,
         "encrypted message of m would be too large to read back; -b may fit"},
        {"binary too large", alice_sec, bob_pub, {}, false, big, size_t{1} << 30, KIVO_BINARY | KIVO_STATIC, true,
         KIVO_E_REFUSED, "encrypted message of m would be too large to read back"},
        {"declined", nullptr, nullptr, {passphrase, true}, true, m, n, 0, true, KIVO_E_CANCELED, nullptr},
        {"zero byte", nullptr, nullptr, {std::string("ab\0cd", 5)}, true, m, n, 0, true, KIVO_E_REFUSED, nullptr},
        {"carriage return", nullptr, nullptr, {"ab\rcd"}, true, m, n, 0, true, KIVO_E_REFUSED, nullptr},
        {"too long", nullptr, nullptr, {std::string(1024, 'p')}, true, m, n, 0, true, KIVO_E_REFUSED, nullptr},
        {"low-order recipient", alice_sec, weak_pub, {}, false, m, n, 0, true, KIVO_E_INTERNAL,
         "pub encryption failed"},
        {"low-order recipient, static", alice_sec, weak_pub, {}, false, m, n, KIVO_STATIC, true, KIVO_E_INTERNAL,
         "pub encryption failed"},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        kivo_buf out = untouched_buf;
        kivo_error err = {};
        kivo_status s = kivo_encrypt(r.from, r.to, r.fn ? give_passphrase : nullptr, &r.a, r.msg, r.len, "m",
                                     r.flags, r.out ? &out : nullptr, &err);
        EXPECT_EQ(s, r.status) << (err.message ? err.message : "");
        EXPECT_EQ(err.status, r.status);
        if (r.report) {
            EXPECT_STREQ(err.message, r.report);
        }
        EXPECT_EQ(out.data, untouched_buf.data);
        EXPECT_EQ(out.len, untouched_buf.len);
        // A size refused is refused before anyone is asked.
        if (r.status == KIVO_E_REFUSED && r.len > n) {
            EXPECT_EQ(r.a.calls, 0);
        }
        kivo_error_clear(&err);
    }
    kivo_pubkey_free(weak_pub);
    ::munmap(region, huge + 1);

    // A defined flag the call has no use for is ignored, err may be NULL,
    // and an earlier message in err is freed, not kept.
    kivo_buf out = {};
    kivo_error err = {};
    err.message = static_cast<char*>(std::malloc(8));
    err.status = KIVO_E_FORMAT;
    ASSERT_EQ(kivo_encrypt(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           KIVO_NO_PASSPHRASE | KIVO_EMBED | KIVO_STATIC, &out, &err),
              KIVO_OK);
    EXPECT_EQ(err.status, KIVO_OK);
    EXPECT_EQ(err.message, nullptr);
    std::string plain;
    EXPECT_EQ(decrypt(text(out), nullptr, nullptr, nullptr, nullptr, nullptr, plain), KIVO_OK);
    EXPECT_EQ(plain, "");
    kivo_buf_free(&out);
}

// Every status of kivo_decrypt, in the order the header gives.
TEST_F(Crypt, DecryptStatuses)
{
    std::string tampered_box = made["eph.bin"];
    tampered_box.back() ^= 1;
    std::string tampered_eph = made["eph.bin"];
    tampered_eph[4 + 18] ^= 1;  // the boxed ephemeral public key
    std::string tampered_pass = made["pass.bin"];
    tampered_pass.back() ^= 1;
    std::string unknown_kdf = made["pass.bin"];
    unknown_kdf[4 + 2] = 'X';
    std::string header_only = made["eph.bin"].substr(0, 4 + 130 + 4);  // no ident field, a kind's header alone

    struct row {
        const char* what;
        const std::string* enc;
        const kivo_seckey* sk;
        const kivo_pubkey* peer;
        const kivo_keyring* ring;
        const char* sender;
        asker a;
        bool fn;
        kivo_status status;
        const char* report;
    };
    const std::string& eph = made["eph.enc"];
    const std::string& pass = made["pass.enc"];
    const std::string& anon = made["anon.bin"];
    std::vector<row> rows = {
        {"garbage", &header_only, bob_sec, alice_pub, nullptr, nullptr, {}, false, KIVO_E_FORMAT,
         "invalid encrypted message: c"},
        {"peer of SP", &pass, nullptr, alice_pub, nullptr, nullptr, {passphrase}, true, KIVO_E_REFUSED,
         "-p names a sender, but c is a passphrase message: it authenticates no sender"},
        {"peer of eS", &anon, bob_sec, alice_pub, nullptr, nullptr, {}, false, KIVO_E_REFUSED,
         "-p names a sender, but c is an anonymous message: it authenticates no sender"},
        {"sender of SP", &pass, nullptr, nullptr, ring, "al\x1b" "ice", {passphrase}, true, KIVO_E_REFUSED,
         "-i al\\x1bice names a sender, but c is a passphrase message: it authenticates no sender"},
        {"sender of eS", &anon, bob_sec, nullptr, ring, "alice", {}, false, KIVO_E_REFUSED,
         "-i alice names a sender, but c is an anonymous message: it authenticates no sender"},
        {"no sk", &eph, nullptr, alice_pub, nullptr, nullptr, {}, false, KIVO_E_ARGUMENT, nullptr},
        {"no sk, eS", &anon, nullptr, nullptr, nullptr, nullptr, {}, false, KIVO_E_ARGUMENT, nullptr},
        {"sealed sk", &eph, carol_sealed, alice_pub, nullptr, nullptr, {}, false, KIVO_E_ARGUMENT, nullptr},
        {"neither peer nor ring", &eph, bob_sec, nullptr, nullptr, nullptr, {}, false, KIVO_E_ARGUMENT, nullptr},
        {"no callback", &pass, nullptr, nullptr, nullptr, nullptr, {}, false, KIVO_E_ARGUMENT, nullptr},
        {"no entry", &eph, bob_sec, nullptr, ring, "dave\x7f", {}, false, KIVO_E_NO_KEY,
         "unable to find a pubkey for dave\\x7f"},
        {"unsupported KDF", &unknown_kdf, nullptr, nullptr, nullptr, nullptr, {passphrase}, true, KIVO_E_FORMAT,
         "unsupported KDF"},
        {"declined", &pass, nullptr, nullptr, nullptr, nullptr, {passphrase, true}, true, KIVO_E_CANCELED, nullptr},
        {"not for this key", &eph, carol_sec, alice_pub, nullptr, nullptr, {}, false, KIVO_E_NO_KEY,
         "fingerprint mismatch"},
        {"not from this sender", &eph, bob_sec, carol_pub, nullptr, nullptr, {}, false, KIVO_E_NO_KEY,
         "fingerprint mismatch"},
        {"wrong passphrase", &pass, nullptr, nullptr, nullptr, nullptr, {"not it"}, true, KIVO_E_PASSPHRASE,
         "sym decryption failed"},
        {"altered passphrase message", &tampered_pass, nullptr, nullptr, nullptr, nullptr, {passphrase}, true,
         KIVO_E_PASSPHRASE, "sym decryption failed"},
        {"altered box", &tampered_box, bob_sec, alice_pub, nullptr, nullptr, {}, false, KIVO_E_DECRYPT,
         "pub decryption failed"},
        {"altered ephemeral key", &tampered_eph, bob_sec, alice_pub, nullptr, nullptr, {}, false, KIVO_E_DECRYPT,
         "pub decryption failed"},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string plain = "untouched", report;
        EXPECT_EQ(decrypt(*r.enc, r.sk, r.peer, r.ring, r.sender, r.fn ? &r.a : nullptr, plain, &report), r.status)
            << report;
        if (r.report) {
            EXPECT_EQ(report, r.report);
        }
        EXPECT_EQ(plain, "untouched");
    }

    // The arguments of every call: plain NULL, a NULL container with a
    // length, and one over 2^30 bytes, refused before it is read.
    const std::string& e = made["eph.enc"];
    kivo_error err = {};
    EXPECT_EQ(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, bytes(e), e.size(), "c", nullptr,
                           &err),
              KIVO_E_ARGUMENT);
    kivo_buf out = untouched_buf;
    EXPECT_EQ(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, nullptr, 3, "c", &out, &err),
              KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, bytes(e), (size_t{1} << 30) + 1,
                           nullptr, &out, &err),
              KIVO_E_REFUSED);
    EXPECT_STREQ(err.message, "msg too large in -");
    EXPECT_EQ(out.data, untouched_buf.data);
    kivo_error_clear(&err);
    // And with err NULL, the same status, nothing else to see.
    EXPECT_EQ(kivo_decrypt(carol_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, bytes(e), e.size(), "c", &out,
                           nullptr),
              KIVO_E_NO_KEY);
    EXPECT_EQ(out.data, untouched_buf.data);
}

// The buffer that holds the ciphertext, and then the plaintext, is wiped on
// the way out of every call: kivo_buf_free wipes the plaintext returned,
// and a failing decryption wipes the copy it was opening. A failing
// encryption wipes its copy of the plaintext.
TEST_F(Crypt, PlaintextIsWipedOnEveryPath)
{
    // Long enough that no other wiped buffer starts the same way.
    const std::string secret = "the plaintext that must not outlive its call: " + std::string(100, 's');
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "armored");
        kivo_buf enc = {};
        ASSERT_EQ(kivo_encrypt(alice_sec, bob_pub, nullptr, nullptr, bytes(secret), secret.size(), "m",
                               binary ? KIVO_BINARY : 0, &enc, nullptr),
                  KIVO_OK);
        {
            wipe_log log;
            kivo_buf plain = {};
            ASSERT_EQ(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, enc.data, enc.len, "c",
                                   &plain, nullptr),
                      KIVO_OK);
            EXPECT_FALSE(log.wiped_starting_with(secret));
            kivo_buf_free(&plain);
            EXPECT_TRUE(log.wiped_starting_with(secret));
        }
        // The ciphertext as it lies in the container (its last bytes in the
        // binary form), opened in a copy: a failing call wipes the copy.
        for (const kivo_seckey* wrong : {carol_sec, bob_sec}) {
            std::string altered = text(enc);
            const kivo_pubkey* peer = wrong == bob_sec ? carol_pub : alice_pub;
            if (binary) {
                std::string ciphertext = altered.substr(altered.size() - secret.size());
                wipe_log log;
                kivo_buf plain = untouched_buf;
                EXPECT_EQ(kivo_decrypt(wrong, peer, nullptr, nullptr, nullptr, nullptr, bytes(altered), altered.size(),
                                       "c", &plain, nullptr),
                          KIVO_E_NO_KEY);
                EXPECT_TRUE(log.wiped_starting_with(ciphertext));
            }
        }
        kivo_buf_free(&enc);
    }
    // A box that does not open: the copy is wiped as well.
    for (const char* scheme : {"eph.bin", "static.bin"}) {
        std::string altered = made[scheme];
        altered.back() ^= 1;
        std::string ciphertext = altered.substr(altered.size() - message.size());
        wipe_log log;
        kivo_buf plain = untouched_buf;
        EXPECT_EQ(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, bytes(altered), altered.size(),
                               "c", &plain, nullptr),
                  KIVO_E_DECRYPT);
        EXPECT_TRUE(log.wiped_starting_with(ciphertext)) << scheme;
    }
    // Encryption that fails once the copy is made: declined, or a
    // passphrase that cannot seal.
    for (asker a : {asker{passphrase, true}, asker{"a\rb"}}) {
        wipe_log log;
        kivo_buf out = untouched_buf;
        EXPECT_NE(kivo_encrypt(nullptr, nullptr, give_passphrase, &a, bytes(secret), secret.size(), "m", 0, &out,
                               nullptr),
                  KIVO_OK);
        EXPECT_TRUE(log.wiped_starting_with(secret));
    }
}

}  // namespace
