// The C calls of keys, through include/kivo.h alone: public and secret keys
// and keyrings parsed from memory, unlocking through a callback, key pairs
// made in memory and the identity rules. Keys that `kivo -G` wrote open
// here, and keys made here work with the command. Run with HOME unset:
// nothing here may look at it.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kivo.h"
#include "wipe_log.hpp"

namespace fs = std::filesystem;
using kivo_test::wipe_log;

namespace {

// The pointer borrows the string's storage, so the string must outlive the call it is passed to.
// The length travels separately, which lets the tests pass text with zero bytes in it.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A passphrase callback that answers with `answer` (its bytes, whatever
// they are), or declines; it notes how it was called.
struct answering {
    std::string answer;
    bool decline = false;
    // Lets a test claim more bytes than were copied: claiming("x", 5000) writes one byte but sets
    // the length to 5000.
    size_t claimed = 0;  // a length to claim instead of the answer's, when not 0
    int calls = 0;
    int purpose = -1;
    size_t cap = 0;

    // Static, so that it has the plain function type the C calls take. The object itself comes in
    // through `ctx`, so the caller passes the address of an answering that lives until the call
    // returns.
    static int fn(void* ctx, int purpose, char* buf, size_t cap, size_t* len)
    {
        auto* self = static_cast<answering*>(ctx);
        // Counted before the decline check, so a declined request shows up in `calls` too.
        ++self->calls;
        self->purpose = purpose;
        self->cap = cap;
        // A non-zero return is the refusal; buffer and length stay untouched.
        if (self->decline)
            return 1;
        // The copy stops at `cap`, but the length set below is that of the whole answer. An answer
        // longer than the buffer thus claims more than fits, without a write past its end.
        std::memcpy(buf, self->answer.data(), std::min(cap, self->answer.size()));
        *len = self->claimed ? self->claimed : self->answer.size();
        return 0;
    }
};

answering says(std::string answer)
{
    answering a;
    a.answer = std::move(answer);
    return a;
}

answering declining()
{
    answering a;
    a.decline = true;
    return a;
}

// Answers `answer` but claims a length of `claimed`.
answering claiming(std::string answer, size_t claimed)
{
    // The answer stays as given; the claim overrides its size in fn as long as it is not 0.
    answering a = says(std::move(answer));
    a.claimed = claimed;
    return a;
}

// The record of a key file's text, decoded by libsodium's own base64.
std::vector<uint8_t> record_of(const std::string& text)
{
    // The base64 starts on the line after the one with "ident:" and runs up to the END line.
    size_t start = text.find('\n', text.find("ident:")) + 1;
    size_t end = text.find("-----END");
    // Base64 decodes to fewer bytes than it has characters, so the length of the whole text is
    // room enough; the resize below cuts it to what was decoded.
    std::vector<uint8_t> record(text.size());
    size_t len = 0;
    // "\n" is the set of characters to skip, so the line breaks inside the base64 do no harm. With
    // no end pointer given, libsodium fails unless it consumed the whole range, so stray
    // characters fail the test.
    EXPECT_EQ(sodium_base642bin(record.data(), record.size(), text.data() + start, end - start, "\n", &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    record.resize(len);
    return record;
}

// The text of a key file holding `record` under `ident`, as the command
// writes one.
std::string text_of(const char* label, const std::string& ident, const std::vector<uint8_t>& record)
{
    // The length includes the closing zero byte, on which the conversion to `flat` below relies.
    std::vector<char> b64(sodium_base64_ENCODED_LEN(record.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(b64.data(), b64.size(), record.data(), record.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string flat(b64.data()), lines;
    // Lines hold 76 characters, the last one what is left: a record of 172 bytes gives 232
    // characters, so three full lines and one of 4.
    for (size_t i = 0; i < flat.size(); i += 76)
        lines += flat.substr(i, 76) + "\n";
    return std::string("-----BEGIN KIVO ") + label + "-----\nident:" + ident + "\n" + lines + "-----END KIVO " +
           label + "-----\n";
}

// Each test gets a scratch directory of its own, where the command and the helpers read and write
// files by bare name, and one `err` that its calls share.
class Keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on with HOME set
        // or the library not initialised.
        ASSERT_EQ(std::getenv("HOME"), nullptr);
        ASSERT_EQ(kivo_init(), 0);
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/kivo-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        // Releases the last report. Earlier ones need no care in the tests, since a call that gets
        // `err` clears it first.
        kivo_error_clear(&err);
        fs::remove_all(dir);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    void put(const std::string& name, const std::string& text) const
    {
        // Binary mode keeps zero bytes and line ends as they are. The temporary stream is closed
        // at the end of the statement, so the file is complete before a command reads it.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string contents(const std::string& name) const
    {
        // A file that cannot be opened reads as an empty string, so a missing output shows as a
        // failed comparison.
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Runs the command in the scratch directory with `input` on standard
    // input (a file of its own, so that a passphrase may come from there)
    // and returns its exit status; its standard error goes to "err".
    int kivo(const std::string& args, const std::string& input = "")
    {
        // Written on every run, even when empty, so that a command that reads standard input meets
        // the end of a file and does not wait for a terminal.
        put("stdin", input);
        // The shell splits `args` into words, so a caller must quote what has to stay whole. The
        // redirections come after the cd and name files in the scratch directory; "err" is
        // overwritten by each run, so it has to be read before the next one.
        std::string command = "cd '" + dir.string() + "' && " KIVO_TEST_COMMAND " " + args + " <stdin 2>err";
        int status = std::system(command.c_str());
        // A shell ended by a signal has no exit status; -1 differs from the 0 and 1 that the tests
        // expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A key pair made by `kivo -G -i ident`, under `passphrase` (none: -n).
    void command_keys(const std::string& ident, const std::string& passphrase = "")
    {
        std::string args = "-G -i " + ident + " -p " + ident + ".pub -s " + ident + ".sec";
        // The passphrase goes in once, as one line. A failure here ends this helper but not the
        // test that called it, which then goes on with files missing.
        ASSERT_EQ(kivo(passphrase.empty() ? args + " -n" : args, passphrase + "\n"), 0) << contents("err");
    }

    // The caller owns the key and frees it with kivo_seckey_free. A failed parse is recorded but
    // does not stop the test, and the result is then null, so callers check it before they use it.
    kivo_seckey* seckey(const std::string& text, const char* name = "sec")
    {
        kivo_seckey* sk = nullptr;
        EXPECT_EQ(kivo_seckey_parse(bytes(text), text.size(), name, &sk, &err), KIVO_OK) << err.message;
        return sk;
    }
    kivo_pubkey* pubkey(const std::string& text, const char* name = "pub")
    {
        kivo_pubkey* pk = nullptr;
        EXPECT_EQ(kivo_pubkey_parse(bytes(text), text.size(), name, &pk, &err), KIVO_OK) << err.message;
        return pk;
    }
    // The status of a failed call and its report, "STATUS: line".
    std::string failure(kivo_status status) const
    {
        // The status is the argument, the line comes from `err`. Passing err.status, as most
        // callers do, also checks that the report holds the right status and not just the return
        // value.
        return std::string(kivo_status_name(status)) + ": " + (err.message ? err.message : "(no message)");
    }

    fs::path dir;
    // Zeroed, because a call that gets it clears it first and must not find a stray pointer in it.
    kivo_error err = {};
};

std::string fp_of(const kivo_pubkey* pk)
{
    // The call leaves the array alone when the key is null, so it would stay uninitialised; a key
    // must be checked before it comes here. The explicit length of 8 below keeps zero bytes within
    // the fingerprint.
    uint8_t fp[8];
    kivo_pubkey_fingerprint(pk, fp);
    return std::string(reinterpret_cast<char*>(fp), 8);
}

std::string fp_of(const kivo_seckey* sk)
{
    uint8_t fp[8];
    kivo_seckey_fingerprint(sk, fp);
    return std::string(reinterpret_cast<char*>(fp), 8);
}

// ---- public keys --------------------------------------------------------

TEST_F(Keys, PublicKeyTheCommandWroteParses)
{
    command_keys("alice");
    kivo_pubkey* pk = pubkey(contents("alice.pub"));
    ASSERT_NE(pk, nullptr);
    EXPECT_STREQ(kivo_pubkey_ident(pk), "alice");
    kivo_seckey* sk = seckey(contents("alice.sec"));
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(fp_of(pk), fp_of(sk));  // the pair's shared fingerprint
    // The fingerprint is bytes 4 to 11 of the public record. The decoded vector is a temporary,
    // but it lives until the whole expression is done, so the pointer into it holds while the
    // string is built.
    EXPECT_EQ(fp_of(pk), std::string(reinterpret_cast<const char*>(record_of(contents("alice.pub")).data()) + 4, 8));
    kivo_pubkey_free(pk);
    kivo_seckey_free(sk);

    // NULL is accepted where the header says so.
    EXPECT_EQ(kivo_pubkey_ident(nullptr), nullptr);
    // Known values, so that a write through a null key would show.
    uint8_t fp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kivo_pubkey_fingerprint(nullptr, fp);
    EXPECT_EQ(fp[7], 8);
    kivo_pubkey_free(nullptr);
}

TEST_F(Keys, PublicKeyParseRefusals)
{
    command_keys("alice");
    const std::string pub = contents("alice.pub"), sec = contents("alice.sec");
    // All that follows the ident line, the END line included, so that a case can put another ident
    // line before an intact record.
    const std::string record_lines = pub.substr(pub.find('\n', pub.find("ident:")) + 1);
    // One row is a text, the name passed with it and the full report expected. A null name is
    // reported as "-", and a control byte in a quoted line comes out escaped: the byte 0x01 as the
    // four characters \x01.
    struct refusal {
        std::string text;
        const char* name;
        std::string outcome;
    } cases[] = {
        {"junk\n", "alice.pub", "KIVO_E_FORMAT: invalid key: alice.pub"},
        {"junk\n", nullptr, "KIVO_E_FORMAT: invalid key: -"},
        {pub.substr(0, pub.find("-----END")), "p", "KIVO_E_FORMAT: invalid key: p"},
        // The text ends at its first zero byte: the END line after it is not seen.
        {pub.substr(0, pub.find("-----END")) + std::string(1, '\0') + "-----END KIVO PUBLIC KEY-----\n", "p",
         "KIVO_E_FORMAT: invalid key: p"},
        {sec, "alice.sec", "KIVO_E_FORMAT: invalid b64 encoding: alice.sec"},
        {"-----BEGIN KIVO PUBLIC KEY-----\nident:\n-----END KIVO PUBLIC KEY-----\n", "p",
         "KIVO_E_FORMAT: no ident found: ident:"},
        {"-----BEGIN KIVO PUBLIC KEY-----\nident:al\x01ice\n" + record_lines, "p",
         "KIVO_E_FORMAT: no ident found: ident:al\\x01ice"},
        {"-----BEGIN KIVO PUBLIC KEY-----\nident:alice-----END KIVO PUBLIC KEY-----\n", "p",
         "KIVO_E_FORMAT: invalid header"},
    };
    for (const auto& c : cases) {
        kivo_pubkey* pk = reinterpret_cast<kivo_pubkey*>(&err);  // any pointer: it must stay as it is
        kivo_pubkey* before = pk;
        EXPECT_NE(kivo_pubkey_parse(bytes(c.text), c.text.size(), c.name, &pk, &err), KIVO_OK);
        EXPECT_EQ(failure(err.status), c.outcome) << c.text;
        EXPECT_EQ(pk, before);
    }

    // Only the given length is read: the key cut short by it is no key.
    kivo_pubkey* pk = nullptr;
    // The length takes in "-----END" itself, 8 characters, but not the rest of that line: the
    // start of an END marker is not enough.
    EXPECT_EQ(kivo_pubkey_parse(bytes(pub), pub.find("-----END") + 8, "p", &pk, &err), KIVO_E_FORMAT);
    EXPECT_EQ(failure(err.status), "KIVO_E_FORMAT: invalid key: p");
    // The arguments, before anything is read.
    EXPECT_EQ(kivo_pubkey_parse(bytes(pub), pub.size(), "p", nullptr, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_pubkey_parse(nullptr, 5, "p", &pk, &err), KIVO_E_ARGUMENT);
    // The length is one byte over 1 GiB while the buffer is far smaller, so the refusal has to
    // come from the number alone; reading first would run past the end of `pub`.
    EXPECT_EQ(kivo_pubkey_parse(bytes(pub), (size_t{1} << 30) + 1, "big.pub", &pk, &err), KIVO_E_REFUSED);
    EXPECT_EQ(failure(err.status), "KIVO_E_REFUSED: msg too large in big.pub");
    // Null is allowed with a length of 0, so this gets past the argument check that refuses null
    // with 5, and fails because an empty text is no key.
    EXPECT_EQ(kivo_pubkey_parse(nullptr, 0, "p", &pk, &err), KIVO_E_FORMAT);
    EXPECT_EQ(pk, nullptr);

    // err is cleared first, and may be NULL.
    ASSERT_EQ(kivo_pubkey_parse(bytes(pub), pub.size(), "p", &pk, &err), KIVO_OK);
    EXPECT_EQ(err.status, KIVO_OK);
    EXPECT_EQ(err.message, nullptr);
    kivo_pubkey_free(pk);
    // `pk` still holds the address freed above. The failing call does not touch it, and nothing
    // reads it afterwards.
    EXPECT_EQ(kivo_pubkey_parse(bytes(sec), sec.size(), "p", &pk, nullptr), KIVO_E_FORMAT);
}

// ---- secret keys --------------------------------------------------------

TEST_F(Keys, SecretKeyWithoutPassphraseIsOpenAtOnce)
{
    command_keys("alice");
    kivo_seckey* sk = seckey(contents("alice.sec"), "alice.sec");
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(kivo_seckey_sealed(sk), 0);
    EXPECT_STREQ(kivo_seckey_ident(sk), "alice");
    // Handed over to count calls: a key that is already open must not ask for a passphrase, and
    // takes a null callback as well.
    answering never;
    EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &never, &err), KIVO_OK);
    EXPECT_EQ(kivo_seckey_unlock(sk, nullptr, nullptr, &err), KIVO_OK);
    EXPECT_EQ(never.calls, 0);
    kivo_seckey_free(sk);

    // A null key counts as sealed, so a caller that tests for 0 does not take it for an open one.
    EXPECT_EQ(kivo_seckey_sealed(nullptr), 1);
    EXPECT_EQ(kivo_seckey_ident(nullptr), nullptr);
    uint8_t fp[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    kivo_seckey_fingerprint(nullptr, fp);
    EXPECT_EQ(fp[0], 9);
    kivo_seckey_free(nullptr);
    EXPECT_EQ(kivo_seckey_unlock(nullptr, answering::fn, &never, &err), KIVO_E_ARGUMENT);
}

TEST_F(Keys, SealedSecretKeyUnlocksThroughTheCallback)
{
    command_keys("carol", "carol's passphrase");
    const std::string text = contents("carol.sec");
    kivo_seckey* sk = seckey(text);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(kivo_seckey_sealed(sk), 1);
    EXPECT_STREQ(kivo_seckey_ident(sk), "carol");

    // Every failure leaves it sealed, to be unlocked again.
    struct attempt {
        // Rows run in turn on one and the same key, so each also shows that the failure before it
        // did no lasting harm. The answer that starts with a line feed is cut there, which leaves
        // nothing and gives the same report as the empty one.
        answering cb;
        kivo_status status;
        std::string outcome;
    } attempts[] = {
        {declining(), KIVO_E_CANCELED, "KIVO_E_CANCELED: passphrase declined"},
        {says("wrong"), KIVO_E_PASSPHRASE, "KIVO_E_PASSPHRASE: sym decryption failed"},
        {says(""), KIVO_E_REFUSED, "KIVO_E_REFUSED: please provide a password"},
        {says("\ncarol's passphrase"), KIVO_E_REFUSED, "KIVO_E_REFUSED: please provide a password"},
        {claiming("x", 5000), KIVO_E_ARGUMENT,
         "KIVO_E_ARGUMENT: passphrase callback set a length beyond its buffer"},
    };
    // Not const, because the callback notes its calls in the row itself.
    for (auto& a : attempts) {
        EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &a.cb, &err), a.status);
        EXPECT_EQ(failure(err.status), a.outcome);
        // A wrong answer is reported at once and not asked for again; trying once more is up to
        // the caller.
        EXPECT_EQ(a.cb.calls, 1);
        EXPECT_EQ(a.cb.purpose, KIVO_PASSPHRASE_UNLOCK);
        // The longest passphrase is 1023 bytes, so 1024 leaves one byte by which a longer one can
        // be told.
        EXPECT_GE(a.cb.cap, 1024u);
        EXPECT_EQ(kivo_seckey_sealed(sk), 1);
    }
    // The same null callback is fine once the key is open; it is an error here because a
    // passphrase is needed.
    EXPECT_EQ(kivo_seckey_unlock(sk, nullptr, nullptr, &err), KIVO_E_ARGUMENT);

    // Taken as the command takes a typed line: up to its line end.
    answering right = says("carol's passphrase\r\nwhat follows");
    ASSERT_EQ(kivo_seckey_unlock(sk, answering::fn, &right, &err), KIVO_OK) << err.message;
    EXPECT_EQ(kivo_seckey_sealed(sk), 0);
    // The right passphrase, yet the count must stay 0: success comes from the key being open
    // already.
    answering again = says("carol's passphrase");
    EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &again, &err), KIVO_OK);
    EXPECT_EQ(again.calls, 0);
    kivo_seckey_free(sk);
}

TEST_F(Keys, SecretKeyParseRefusals)
{
    command_keys("alice");
    const std::string sec = contents("alice.sec"), pub = contents("alice.pub");
    std::vector<uint8_t> foreign = record_of(sec);
    // The record starts with three tags of two letters, "EdCSSPBK", so index 6 is the first letter
    // of the third.
    foreign[6] = 'X';  // kdfalg "BK" no more
    std::vector<uint8_t> damaged = record_of(sec);
    // The sealed part is bytes 76 to 171. One flipped bit makes the opening fail, and as a key
    // without passphrase is opened while it is parsed, the parse itself reports it, with the
    // passphrase status.
    damaged[100] ^= 1;  // in the sealed halves of a key without passphrase
    struct refusal {
        std::string text;
        std::string outcome;
    } cases[] = {
        {pub, "KIVO_E_FORMAT: invalid b64 encoding: sec"},
        {"junk", "KIVO_E_FORMAT: invalid key: sec"},
        {text_of("SECRET KEY", "alice", foreign), "KIVO_E_FORMAT: unsupported KDF"},
        {text_of("SECRET KEY", "alice", damaged), "KIVO_E_PASSPHRASE: sym decryption failed"},
    };
    for (const auto& c : cases) {
        kivo_seckey* sk = nullptr;
        EXPECT_NE(kivo_seckey_parse(bytes(c.text), c.text.size(), "sec", &sk, &err), KIVO_OK);
        EXPECT_EQ(failure(err.status), c.outcome);
        EXPECT_EQ(sk, nullptr);
    }
    kivo_seckey* sk = nullptr;
    EXPECT_EQ(kivo_seckey_parse(bytes(sec), sec.size(), "sec", nullptr, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_seckey_parse(nullptr, 1, "sec", &sk, &err), KIVO_E_ARGUMENT);
    // The size is refused before the text is read, as for public keys, and the null name shows as
    // "-".
    EXPECT_EQ(kivo_seckey_parse(bytes(sec), (size_t{1} << 30) + 1, nullptr, &sk, &err), KIVO_E_REFUSED);
    EXPECT_EQ(failure(err.status), "KIVO_E_REFUSED: msg too large in -");
    EXPECT_EQ(sk, nullptr);
}

// ---- keyrings -----------------------------------------------------------

TEST_F(Keys, KeyringOfKeyFilesTheCommandWrote)
{
    command_keys("alice");
    command_keys("bob");
    const std::string alice = contents("alice.pub"), bob = contents("bob.pub");
    // A zero byte ends the line it is on: a line holding only one is blank.
    const std::string text = alice + "\n" + std::string(1, '\0') + "junk\n" + bob + "\r\n" + alice;
    kivo_keyring* ring = nullptr;
    ASSERT_EQ(kivo_keyring_parse(bytes(text), text.size(), "pubkeyring", &ring, &err), KIVO_OK) << err.message;
    // Three, since alice is in the text twice: a repeated key is kept and counted, while the blank
    // lines and the line with the zero byte add nothing.
    EXPECT_EQ(kivo_keyring_count(ring), 3u);
    // What find returns belongs to the ring. It is not freed by itself and ends with the ring, so
    // `a` and `b` are used before kivo_keyring_free.
    const kivo_pubkey* a = kivo_keyring_find(ring, "alice");
    const kivo_pubkey* b = kivo_keyring_find(ring, "bob");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    kivo_pubkey* alone = pubkey(alice);
    EXPECT_EQ(fp_of(a), fp_of(alone));
    EXPECT_STREQ(kivo_pubkey_ident(b), "bob");
    kivo_pubkey_free(alone);
    EXPECT_EQ(kivo_keyring_find(ring, "alic"), nullptr);  // compared whole
    EXPECT_EQ(kivo_keyring_find(ring, "Alice"), nullptr);
    EXPECT_EQ(kivo_keyring_find(ring, nullptr), nullptr);
    EXPECT_EQ(kivo_keyring_find(nullptr, "alice"), nullptr);
    EXPECT_EQ(kivo_keyring_count(nullptr), 0u);
    kivo_keyring_free(ring);
    kivo_keyring_free(nullptr);

    // An empty text is a valid ring with no entries, unlike an empty key. It still has to be
    // freed.
    ASSERT_EQ(kivo_keyring_parse(nullptr, 0, nullptr, &ring, &err), KIVO_OK);
    EXPECT_EQ(kivo_keyring_count(ring), 0u);
    EXPECT_EQ(kivo_keyring_find(ring, "alice"), nullptr);
    kivo_keyring_free(ring);
}

TEST_F(Keys, KeyringParseRefusals)
{
    command_keys("alice");
    const std::string alice = contents("alice.pub");
    // The block without its END line, so the text runs out inside an entry.
    const std::string body = alice.substr(0, alice.find("-----END"));
    // Two rows put a good key before the bad line: the whole parse fails, and no ring with the
    // first entry is handed out. "AAAA" is sound base64 but decodes to just 3 bytes, too few for a
    // record.
    struct refusal {
        std::string text;
        std::string outcome;
    } cases[] = {
        {alice + "junk\n", "KIVO_E_FORMAT: invalid keyring line: junk"},
        {alice + contents("alice.sec"), "KIVO_E_FORMAT: invalid keyring line: -----BEGIN KIVO SECRET KEY-----"},
        {body, "KIVO_E_FORMAT: premature pubkeyring EOF"},
        {"-----BEGIN KIVO PUBLIC KEY-----\nident:a\nAAAA\n-----END KIVO PUBLIC KEY-----\n",
         "KIVO_E_FORMAT: invalid keyring b64 encoding"},
        {"-----BEGIN KIVO PUBLIC KEY-----\nident:\x1b[2J\n", "KIVO_E_FORMAT: no ident found: ident:\\x1b[2J"},
    };
    for (const auto& c : cases) {
        kivo_keyring* ring = nullptr;
        EXPECT_EQ(kivo_keyring_parse(bytes(c.text), c.text.size(), "pubkeyring", &ring, &err), KIVO_E_FORMAT);
        EXPECT_EQ(failure(err.status), c.outcome);
        EXPECT_EQ(ring, nullptr);
    }
    // Only the given length is read: an entry cut short by it never ends.
    kivo_keyring* ring = nullptr;
    // Five bytes less drops the line feed and four of the five closing dashes, so the END line is
    // there but not whole.
    EXPECT_EQ(kivo_keyring_parse(bytes(alice), alice.size() - 5, "r", &ring, &err), KIVO_E_FORMAT);
    EXPECT_EQ(failure(err.status), "KIVO_E_FORMAT: premature pubkeyring EOF");
    EXPECT_EQ(kivo_keyring_parse(bytes(alice), alice.size(), "r", nullptr, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_keyring_parse(nullptr, 3, "r", &ring, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_keyring_parse(bytes(alice), (size_t{1} << 30) + 1, "pubkeyring", &ring, &err), KIVO_E_REFUSED);
    EXPECT_EQ(failure(err.status), "KIVO_E_REFUSED: msg too large in pubkeyring");
    EXPECT_EQ(ring, nullptr);
}

// No memory for the entries: in a child whose address space is capped just
// above what it uses, with the text made beforehand.
TEST_F(Keys, KeyringWithoutMemoryForItsEntries)
{
    command_keys("k");
    const std::string block = contents("k.pub");
    std::string text;
    // Reserved in one go, so that the text does not grow by reallocation and leave spare room or
    // freed blocks behind.
    text.reserve(block.size() * 200000);
    for (int i = 0; i < 200000; ++i)
        text += block;
    // The cap is set in a child because it holds for the whole process; the parent keeps its
    // memory for the tests that follow.
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The first number in statm is the size of the whole address space in pages, which is what
        // RLIMIT_AS limits.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        // The present size in bytes plus 16 MiB. That is 16777216 bytes, so an array of 200000
        // entries no longer fits once an entry takes 84 bytes.
        rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16u << 20);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        kivo_keyring* ring = nullptr;
        kivo_error child_err = {};
        kivo_status status = kivo_keyring_parse(bytes(text), text.size(), "r", &ring, &child_err);
        // A gtest failure recorded in the child would be lost to the parent, so all conditions are
        // folded into the exit status. _exit then leaves at once, without flushing output buffers
        // copied from the parent or going on with other tests.
        bool as_reported = status == KIVO_E_NOMEM && child_err.message &&
                           std::strcmp(child_err.message, "realloc keyring: Cannot allocate memory") == 0 &&
                           ring == nullptr;
        ::_exit(as_reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed or was killed fails here as well, since it did not exit by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- key generation -----------------------------------------------------

TEST_F(Keys, GeneratedKeysWorkWithTheCommand)
{
    kivo_buf pub = {}, sec = {};
    ASSERT_EQ(kivo_generate("alice", KIVO_NO_PASSPHRASE, nullptr, nullptr, &pub, &sec, &err), KIVO_OK);
    // Built from pointer and length, so nothing depends on a zero byte after the text.
    put("alice.pub", std::string(reinterpret_cast<char*>(pub.data), pub.len));
    put("alice.sec", std::string(reinterpret_cast<char*>(sec.data), sec.len));
    answering twice = says("a new passphrase");
    kivo_buf pub2 = {}, sec2 = {};
    ASSERT_EQ(kivo_generate("dave", 0, answering::fn, &twice, &pub2, &sec2, &err), KIVO_OK);
    // A new passphrase is asked for once; any repeat to guard against typing errors is left to the
    // callback.
    EXPECT_EQ(twice.calls, 1);
    EXPECT_EQ(twice.purpose, KIVO_PASSPHRASE_NEW);
    put("dave.pub", std::string(reinterpret_cast<char*>(pub2.data), pub2.len));
    put("dave.sec", std::string(reinterpret_cast<char*>(sec2.data), sec2.len));
    command_keys("bob");
    put("msg", "Meet me at noon.\n");

    // The texts are those -G writes: the library reads them back as such.
    kivo_pubkey* pk = pubkey(contents("alice.pub"));
    kivo_seckey* sk = seckey(contents("alice.sec"));
    ASSERT_TRUE(pk && sk);
    EXPECT_EQ(fp_of(pk), fp_of(sk));
    EXPECT_STREQ(kivo_seckey_ident(sk), "alice");
    EXPECT_EQ(kivo_seckey_sealed(sk), 0);
    kivo_pubkey_free(pk);
    kivo_seckey_free(sk);
    sk = seckey(contents("dave.sec"));
    EXPECT_EQ(kivo_seckey_sealed(sk), 1);
    // Unlocks with the passphrase given to kivo_generate, so both paths must derive the same key
    // from it.
    answering typed = says("a new passphrase");
    EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &typed, &err), KIVO_OK);
    kivo_seckey_free(sk);

    // The command signs and verifies, encrypts and decrypts with them.
    EXPECT_EQ(kivo("-S -s alice.sec -m msg"), 0) << contents("err");
    EXPECT_EQ(kivo("-V -q -p alice.pub -m msg"), 0) << contents("err");
    EXPECT_EQ(kivo("-S -s dave.sec -m msg -x msg.dave", "a new passphrase\n"), 0) << contents("err");
    EXPECT_EQ(kivo("-V -q -p dave.pub -m msg -x msg.dave"), 0) << contents("err");
    // The wrong passphrase must end in status 1 with exactly one line of report, read here before
    // the next run overwrites it.
    EXPECT_EQ(kivo("-S -s dave.sec -m msg -x msg.wrong", "another one\n"), 1);
    EXPECT_EQ(contents("err"), "kivo: sym decryption failed\n");
    // Bob's secret key encrypts to alice's public key, so decryption takes the other half of each
    // pair: bob.pub and alice.sec. With -1 below, dave is the sender and bob the receiver.
    EXPECT_EQ(kivo("-E -p alice.pub -s bob.sec -m msg -x msg.enc"), 0) << contents("err");
    EXPECT_EQ(kivo("-D -p bob.pub -s alice.sec -x msg.enc -m msg.out"), 0) << contents("err");
    EXPECT_EQ(contents("msg.out"), "Meet me at noon.\n");
    EXPECT_EQ(kivo("-E -1 -p bob.pub -s dave.sec -m msg -x msg.enc1", "a new passphrase\n"), 0) << contents("err");
    EXPECT_EQ(kivo("-D -p dave.pub -s bob.sec -x msg.enc1 -m msg.out1"), 0) << contents("err");
    EXPECT_EQ(contents("msg.out1"), "Meet me at noon.\n");

    kivo_buf_free(&pub);
    kivo_buf_free(&sec);
    kivo_buf_free(&pub2);
    kivo_buf_free(&sec2);
}

TEST_F(Keys, GenerateRefusalsInTheirOrder)
{
    // Recognisable values that are no real buffers: were a failing call to store, clear or free
    // anything in them, the comparisons in the loop or the run itself would show it.
    kivo_buf pub = {reinterpret_cast<uint8_t*>(&err), 7}, sec = pub;  // must stay as they are
    const kivo_buf before = pub;
    answering fine = says("fine");
    // The early rows carry more than one fault, and the report shows which check comes first. "a
    // b" is a bad ident, yet with flags 16 the flags are reported, with no callback the callback,
    // and the ident just when both are in order.
    struct refusal {
        const char* ident;
        unsigned flags;
        // A new passphrase with a line end is refused, not cut: unlocking reads up to the line
        // end, so "a\rb" would later be taken as "a" and could not open the key. The length of
        // 1025 is one beyond the buffer of 1024.
        answering cb;
        // False passes a null function, while the context is still given.
        bool give_fn;
        std::string outcome;
    } cases[] = {
        {nullptr, 0, fine, true, "KIVO_E_ARGUMENT: kivo_generate: ident, pubkey_text and seckey_text must not be NULL"},
        {"a b", 16, fine, true, "KIVO_E_ARGUMENT: kivo_generate: undefined flags"},
        {"a b", 0, fine, false,
         "KIVO_E_ARGUMENT: kivo_generate: fn must not be NULL without KIVO_NO_PASSPHRASE"},
        {"a b", 0, fine, true,
         "KIVO_E_ARGUMENT: invalid ident \"a b\": it must be 1 to 63 bytes without white space"},
        {"alice", 0, declining(), true, "KIVO_E_CANCELED: passphrase declined"},
        {"alice", 0, says(""), true, "KIVO_E_REFUSED: please provide a password"},
        {"alice", 0, says(std::string("a\0b", 3)), true, "KIVO_E_REFUSED: new passphrase holds a zero byte"},
        {"alice", 0, says("a\rb"), true, "KIVO_E_REFUSED: new passphrase holds a carriage return"},
        {"alice", 0, says("a\nb"), true, "KIVO_E_REFUSED: new passphrase holds a line feed"},
        {"alice", 0, says(std::string(1024, 'p')), true,
         "KIVO_E_REFUSED: new passphrase is longer than 1023 bytes"},
        {"alice", 0, claiming("p", 1025), true,
         "KIVO_E_ARGUMENT: passphrase callback set a length beyond its buffer"},
    };
    for (auto& c : cases) {
        EXPECT_NE(kivo_generate(c.ident, c.flags, c.give_fn ? answering::fn : nullptr, &c.cb, &pub, &sec, &err),
                  KIVO_OK);
        EXPECT_EQ(failure(err.status), c.outcome);
        EXPECT_EQ(pub.data, before.data);
        EXPECT_EQ(sec.data, before.data);
        EXPECT_EQ(sec.len, before.len);
    }
    EXPECT_EQ(kivo_generate("alice", KIVO_NO_PASSPHRASE, nullptr, nullptr, nullptr, &sec, &err), KIVO_E_ARGUMENT);

    // 1023 bytes seal; the defined flags it has no use for are ignored.
    answering longest = says(std::string(1023, 'p'));
    kivo_buf p = {}, s = {};
    ASSERT_EQ(kivo_generate("alice", KIVO_EMBED | KIVO_BINARY | KIVO_STATIC, answering::fn, &longest, &p, &s, &err),
              KIVO_OK);
    kivo_seckey* sk = seckey(std::string(reinterpret_cast<char*>(s.data), s.len));
    answering typed = says(std::string(1023, 'p') + "c");  // the callback's whole buffer, cut to 1023 bytes
    EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &typed, &err), KIVO_OK) << err.message;
    kivo_seckey_free(sk);
    kivo_buf_free(&p);
    kivo_buf_free(&s);
}

TEST_F(Keys, IdentityRulesOfANewKeyPair)
{
    // Length is counted in bytes, so an accented letter takes two. Tab counts as white space and
    // gets that report, other control characters their own, among them 0x7f, the UTF-8 pair c2 85
    // and a lone 0x9b. Literals such as "a\x01" "b" are split because b is a hex digit and would
    // be read as part of the escape.
    struct rule {
        const char* ident;
        std::string outcome;
    } rules[] = {
        {"alice", "KIVO_OK"},
        {"alice@example.org", "KIVO_OK"},
        {"\xc3\xa9l\xc3\xa8ve", "KIVO_OK"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "KIVO_OK"},  // 63
        {"", "KIVO_E_ARGUMENT: invalid ident \"\": it must be 1 to 63 bytes without white space"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "KIVO_E_ARGUMENT: invalid ident \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": it must "
         "be 1 to 63 bytes without white space"},
        {"a\tb", "KIVO_E_ARGUMENT: invalid ident \"a\\x09b\": it must be 1 to 63 bytes without white space"},
        {"a\x01" "b", "KIVO_E_ARGUMENT: invalid ident \"a\\x01b\": it must not hold control characters"},
        {"a\x7f", "KIVO_E_ARGUMENT: invalid ident \"a\\x7f\": it must not hold control characters"},
        {"a\xc2\x85", "KIVO_E_ARGUMENT: invalid ident \"a\\xc2\\x85\": it must not hold control characters"},
        {"a\x9b" "b", "KIVO_E_ARGUMENT: invalid ident \"a\\x9bb\": it must not hold control characters"},
    };
    for (const auto& r : rules) {
        kivo_status status = kivo_ident_check(r.ident, &err);
        EXPECT_EQ(status == KIVO_OK ? std::string("KIVO_OK") : failure(status), r.outcome) << r.ident;
        // The command refuses the same identities with the same report.
        if (status != KIVO_OK) {
            // The ident goes to the shell in single quotes, which also keeps the empty one as an
            // argument. A refused ident with a single quote in it would need other quoting here.
            EXPECT_EQ(kivo(std::string("-G -n -p x.pub -s x.sec -i '") + r.ident + "'"), 1);
            EXPECT_EQ(contents("err"), std::string("kivo: ") + err.message + "\n");
        }
    }
    EXPECT_EQ(kivo_ident_check(nullptr, &err), KIVO_E_ARGUMENT);
    EXPECT_EQ(kivo_ident_check("ok", nullptr), KIVO_OK);
}

// ---- wiping -------------------------------------------------------------

// The open record of a secret key, computed here from its file: the clear
// part, then the private halves opened under the zero key.
std::string opened_record(const std::string& text)
{
    std::vector<uint8_t> rec = record_of(text);
    uint8_t zero[32] = {};
    // Decrypts in place. The nonce is bytes 36 to 59, the tag 60 to 75 and the sealed halves 76 to
    // 171; the call fails unless the tag matches.
    EXPECT_EQ(crypto_secretbox_open_detached(rec.data() + 76, rec.data() + 76, rec.data() + 60, 96, rec.data() + 36,
                                             zero),
              0);
    return std::string(reinterpret_cast<char*>(rec.data()), rec.size());
}

TEST_F(Keys, FreeingASecretKeyWipesItsOpenRecord)
{
    command_keys("alice");
    const std::string text = contents("alice.sec");
    const std::string open = opened_record(text);
    kivo_seckey* sk = seckey(text);
    // Made after the parse. The check before the free finds no such wipe, so the match afterwards
    // can come from nothing but kivo_seckey_free.
    wipe_log log;
    EXPECT_FALSE(log.wiped_starting_with(open));
    kivo_seckey_free(sk);
    EXPECT_TRUE(log.wiped_starting_with(open));
}

TEST_F(Keys, FailingPathsWipeWhatTheyHeld)
{
    command_keys("carol", "carol's passphrase");
    {
        // A damaged key without passphrase: the record decoded is wiped.
        command_keys("alice");
        std::vector<uint8_t> damaged = record_of(contents("alice.sec"));
        // Index 171 is the last byte of the sealed part, so the damage sits at its far end and the
        // record still begins like a sound one.
        damaged[171] ^= 1;
        const std::string text = text_of("SECRET KEY", "alice", damaged);
        wipe_log log;
        kivo_seckey* sk = nullptr;
        EXPECT_EQ(kivo_seckey_parse(bytes(text), text.size(), "s", &sk, &err), KIVO_E_PASSPHRASE);
        // The tag fails before anything is decrypted, so the buffer to be wiped still holds the
        // damaged record just as it was decoded.
        EXPECT_TRUE(log.wiped_starting_with(std::string(reinterpret_cast<char*>(damaged.data()), damaged.size())));
    }
    {
        // A wrong passphrase: the buffer it came in is wiped.
        kivo_seckey* sk = seckey(contents("carol.sec"));
        answering wrong = says("a wrong passphrase");
        wipe_log log;
        EXPECT_EQ(kivo_seckey_unlock(sk, answering::fn, &wrong, &err), KIVO_E_PASSPHRASE);
        EXPECT_TRUE(log.wiped_starting_with("a wrong passphrase"));
        kivo_seckey_free(sk);
    }
    {
        // A new passphrase refused: it is wiped, and so is the new key's
        // record ("EdCSSPBK", its tags).
        answering refused = says("seal\rme");
        kivo_buf pub = {}, sec = {};
        wipe_log log;
        EXPECT_EQ(kivo_generate("alice", 0, answering::fn, &refused, &pub, &sec, &err), KIVO_E_REFUSED);
        EXPECT_TRUE(log.wiped_starting_with("seal\rme"));
        EXPECT_TRUE(log.wiped_starting_with("EdCSSPBK"));
    }
}

TEST_F(Keys, TheSecretKeyTextIsWipedWhenReleased)
{
    kivo_buf pub = {}, sec = {};
    ASSERT_EQ(kivo_generate("alice", KIVO_NO_PASSPHRASE, nullptr, nullptr, &pub, &sec, &err), KIVO_OK);
    // Copied before the release, as the buffer cannot be read afterwards.
    const std::string text(reinterpret_cast<char*>(sec.data), sec.len);
    ASSERT_TRUE(text.starts_with("-----BEGIN KIVO SECRET KEY-----\nident:alice\n"));
    wipe_log log;
    kivo_buf_free(&sec);
    // The first 256 characters take in the BEGIN line, the ident line and most of the base64: 32
    // and 12 characters, two full lines of 77 with their line feeds, and 58 of the third.
    EXPECT_TRUE(log.wiped_starting_with(text.substr(0, 256)));
    // The pointer is reset along with the release, so the struct keeps no address of freed memory.
    EXPECT_EQ(sec.data, nullptr);
    kivo_buf_free(&pub);
}

}  // namespace
