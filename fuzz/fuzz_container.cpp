// The encrypted-message container, armored and binary, and its decryption,
// through the library's C calls on memory, so that the face's catching and
// statuses are fuzzed with the rest: kivo_inspect reads the header, and
// kivo_decrypt opens every kind the ways a program would, with the fixed
// keys of alice and bob: bob with alice's key given, alice (the sender, for
// the static kind) with bob's, and bob through a keyring of both.
//
// A passphrase message is opened with the passphrase "fuzz" from the
// callback. One whose rounds count is above 1 is only inspected: its cost
// grows with the count by design, and a fuzzed count is usually huge.

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "kivo.h"
#include "base/bytes.hpp"
#include "crypt/container.hpp"
#include "fuzz_support.hpp"

namespace {

kivo_pubkey *alice_pub, *bob_pub;
kivo_seckey *alice_sec, *bob_sec;
kivo_keyring* ring;

std::string key_text(const char* name)
{
    std::ifstream in(kivo_fuzz::test_key(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

extern "C" int fuzz_passphrase(void*, int, char* buf, size_t, size_t* len)
{
    std::memcpy(buf, "fuzz", 4);
    *len = 4;
    return 0;
}

// Every status is one of the enumeration's, with a report line; on
// KIVO_OK the plaintext is as long as the ciphertext, which the input
// holds in some form.
void decrypt(const kivo_seckey* sk, const kivo_pubkey* peer, const kivo_keyring* r, const uint8_t* data, size_t size)
{
    kivo_buf plain = {nullptr, 12345};
    kivo_error err = {};
    kivo_status s = kivo_decrypt(sk, peer, r, nullptr, fuzz_passphrase, nullptr, data, size, "in", &plain, &err);
    FUZZ_CHECK(err.status == s);
    if (s == KIVO_OK) {
        FUZZ_CHECK(err.message == nullptr);
        FUZZ_CHECK(plain.data != nullptr && plain.len <= size);
        kivo_buf_free(&plain);
    } else {
        FUZZ_CHECK(s > KIVO_OK && s <= KIVO_E_INTERNAL && s != KIVO_E_ARGUMENT && s != KIVO_E_SYSTEM);
        FUZZ_CHECK(err.message != nullptr && std::strchr(err.message, '\n') == nullptr);
        FUZZ_CHECK(plain.data == nullptr && plain.len == 12345);
    }
    kivo_error_clear(&err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (kivo_init() != 0)
        std::abort();
    std::string a = key_text("alice.pub"), b = key_text("bob.pub"), as = key_text("alice.sec"),
                bs = key_text("bob.sec"), both = a + b;
    if (kivo_pubkey_parse(bytes(a), a.size(), "alice.pub", &alice_pub, nullptr) != KIVO_OK ||
        kivo_pubkey_parse(bytes(b), b.size(), "bob.pub", &bob_pub, nullptr) != KIVO_OK ||
        kivo_seckey_parse(bytes(as), as.size(), "alice.sec", &alice_sec, nullptr) != KIVO_OK ||
        kivo_seckey_parse(bytes(bs), bs.size(), "bob.sec", &bob_sec, nullptr) != KIVO_OK ||
        kivo_keyring_parse(bytes(both), both.size(), "ring", &ring, nullptr) != KIVO_OK)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char kind[3] = {'?', '?', '?'}, ident[64];
    std::memset(ident, '?', sizeof ident);
    kivo_error err = {};
    kivo_status s = kivo_inspect(data, size, "in", kind, ident, &err);
    if (s != KIVO_OK) {
        FUZZ_CHECK(s == KIVO_E_FORMAT && err.status == s && err.message != nullptr);
        FUZZ_CHECK(kind[0] == '?' && ident[0] == '?');  // outputs only on KIVO_OK
        kivo_error_clear(&err);
        // Decryption fails just the same, for the same reason.
        kivo_buf plain = {};
        FUZZ_CHECK(kivo_decrypt(bob_sec, alice_pub, nullptr, nullptr, nullptr, nullptr, data, size, "in", &plain,
                                nullptr) == KIVO_E_FORMAT);
        return 0;
    }
    // A kind of the table, and an identity that a terminal shows as it is.
    FUZZ_CHECK(kind[2] == '\0');
    const std::string k(kind);
    FUZZ_CHECK(k == "SP" || k == "CS" || k == "eC" || k == "eS");
    FUZZ_CHECK(strnlen(ident, sizeof ident) <= 63);
    for (const char* c = ident; *c; ++c)  // a tab at most, of all control bytes
        FUZZ_CHECK((static_cast<unsigned char>(*c) >= 0x20 || *c == '\t') && *c != 0x7f);

    if (k == "SP") {
        // The rounds count, from the header as the reader gives it.
        kivo::encrypted_message msg;
        FUZZ_CHECK(kivo_fuzz::succeeds([&] { msg = kivo::read_encrypted_message({data, size}, "in"); }));
        if (kivo::load_be32(msg.header.data() + 4) <= 1)
            decrypt(nullptr, nullptr, nullptr, data, size);
        return 0;
    }
    decrypt(bob_sec, alice_pub, nullptr, data, size);
    decrypt(alice_sec, bob_pub, nullptr, data, size);
    decrypt(bob_sec, nullptr, ring, data, size);
    return 0;
}
