// Secret key protection: sealing, unlocking and where passphrases come from.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/wiped.hpp"
#include "keys/armor.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"

using namespace kivo;

namespace {

// Standard input replaced, for one scope, by a pipe that holds `data` and is
// then closed, so a read past the data sees the end of input.
class stdin_pipe {
public:
    explicit stdin_pipe(const std::string& data)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fds[1]);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~stdin_pipe()
    {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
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

class temp_dir {
public:
    temp_dir()
    {
        char name[] = "/tmp/kivo-protect-XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path_ = name;
    }
    ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const char* name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string failure_of(auto&& action)
{
    try {
        action();
    } catch (const failure& f) {
        return failure_text(f, "kivo");
    }
    return "(no failure)";
}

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
    write_armored_block(path.c_str(), "SECRET KEY", bytes_of(key), ident, O_EXCL, 0600);
}

std::string file_bytes(const std::string& path)
{
    heap_buffer data = read_all(path.c_str());
    return std::string(data.text(), data.size());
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
    derive_protection_key(salt, 0, true, true, key);
    EXPECT_TRUE(all_zero(key));
    EXPECT_EQ(input.rest(), "typed ahead\n");
}

TEST(Protect, SealWithoutPassphraseUsesZeroKey)
{
    stdin_pipe input("typed ahead\n");
    std::array<uint8_t, 96> clear;
    seckey key = fresh_key(clear);
    seckey before = key;
    seal_secret_key(key, 0);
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
    temp_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal_secret_key(sealed, 0);
    // Tags other than kdfalg are not looked at.
    set_tag(sealed.sigalg, "zz");
    set_tag(sealed.symalg, "??");
    write_key(dir.file("sec"), sealed, "owner@example");
    std::string stored = file_bytes(dir.file("sec"));

    stdin_pipe input("typed ahead\n");
    seckey key;
    char ident[64] = "";
    unlock_secret_key(dir.file("sec").c_str(), key, &ident, true);
    EXPECT_EQ(std::memcmp(&key.sigkey, clear.data(), 96), 0);
    EXPECT_EQ(std::memcmp(&key, &sealed, seckey_sealed_offset), 0);
    EXPECT_STREQ(ident, "owner@example");

    seckey again;
    unlock_secret_key(dir.file("sec").c_str(), again, nullptr, false);
    EXPECT_EQ(std::memcmp(&again, &key, sizeof key), 0);
    EXPECT_EQ(input.rest(), "typed ahead\n");
    EXPECT_EQ(file_bytes(dir.file("sec")), stored);
}

TEST(Protect, UnlockDefaultFile)
{
    temp_dir dir;
    ASSERT_EQ(::mkdir(dir.file(".kivo").c_str(), 0700), 0);
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal_secret_key(sealed, 0);
    write_key(dir.file(".kivo/seckey"), sealed);

    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    seckey key;
    unlock_secret_key(nullptr, key, nullptr, true);
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(std::memcmp(&key.sigkey, clear.data(), 96), 0);
}

// Every refusal that comes from the file itself comes before anyone is asked:
// the passphrase waiting on standard input stays unread.
TEST(Protect, UnlockRefusalsBeforeAnyPrompt)
{
    temp_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal_secret_key(sealed, 0);
    seckey foreign = sealed;
    set_tag(foreign.kdfalg, "BC");
    store_be32(foreign.kdfrounds, 42);
    write_key(dir.file("foreign"), foreign);
    pubkey pub{};
    write_armored_block(dir.file("pub").c_str(), "PUBLIC KEY", bytes_of(pub), "tester", O_EXCL, 0666);

    struct refusal {
        std::string path;
        std::string report;
    } cases[] = {
        {dir.file("foreign"), "kivo: unsupported KDF\n"},
        {dir.file("pub"), "kivo: invalid b64 encoding: " + dir.file("pub") + "\n"},
        {dir.file("missing"), "kivo: can't open " + dir.file("missing") + " for reading: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        stdin_pipe input("secret\n");
        seckey key;
        EXPECT_EQ(failure_of([&] { unlock_secret_key(c.path.c_str(), key, nullptr, true); }), c.report) << c.path;
        EXPECT_EQ(input.rest(), "secret\n") << c.path;
    }
}

TEST(Protect, DamagedSecretKeyFileDoesNotOpen)
{
    temp_dir dir;
    std::array<uint8_t, 96> clear;
    seckey sealed = fresh_key(clear);
    seal_secret_key(sealed, 0);
    // Any bit of the sealed halves, the tag or the nonce.
    for (size_t offset : {size_t{36}, size_t{60}, size_t{76}, size_t{171}}) {
        seckey damaged = sealed;
        reinterpret_cast<uint8_t*>(&damaged)[offset] ^= 0x01;
        write_key(dir.file("sec"), damaged);
        std::string stored = file_bytes(dir.file("sec"));
        seckey key;
        EXPECT_EQ(failure_of([&] { unlock_secret_key(dir.file("sec").c_str(), key, nullptr, true); }),
                  "kivo: sym decryption failed\n")
            << offset;
        EXPECT_EQ(file_bytes(dir.file("sec")), stored);
    }
}
