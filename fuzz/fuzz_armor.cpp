// The armored block readers, for each of the three records a block can
// hold: a public key (76 bytes) and a secret key (172) through the C calls
// on memory, kivo_pubkey_parse and kivo_seckey_parse, so that the face's
// statuses and reports are fuzzed too; and a signature (74), read from
// memory as the verifier reads it. What reads goes on to what stands behind
// it: a secret key that needs no passphrase is opened by the parse, a sealed
// one meets a callback that declines, and a signature is checked as a
// detached signature of the seeds' message, by alice's key and by the
// keyring entry it names.

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sodium.h>

#include "kivo.h"
#include "base/failure.hpp"
#include "fuzz_support.hpp"
#include "keys/armor.hpp"
#include "keys/keyring.hpp"
#include "keys/records.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

constexpr std::string_view message = "Meet me at noon.\n";
kivo_pubkey* alice = nullptr;
kivo_keyring* ring = nullptr;
pubkey alice_key;                 // alice's record, for the signature's check
std::optional<keyring> records;   // the keyring's records, likewise
size_t verified = 0;              // signatures that verified, over the run

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What a reader hands back as an identity: 1 to 63 non-white characters,
// none of them a control byte.
void check_ident(const char* ident)
{
    FUZZ_CHECK(ident != nullptr);
    size_t n = strnlen(ident, identity::max_length + 1);
    FUZZ_CHECK(n >= 1 && n <= identity::max_length);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(ident[i]);
        FUZZ_CHECK(!white(ident[i]) && c >= 0x20 && c != 0x7f);
    }
}

// A failed call names its failure: a status of its own and a report line.
void check_failure(kivo_status status, const kivo_error& err)
{
    FUZZ_CHECK(err.status == status && err.message != nullptr && err.message[0] != '\0');
    FUZZ_CHECK(std::strchr(err.message, '\n') == nullptr);
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        std::abort();
    return {std::istreambuf_iterator<char>(in), {}};
}

int declines(void*, int, char*, size_t, size_t*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    const std::string alice_text = file_text(kivo_fuzz::test_key("alice.pub"));
    const std::string ring_text = alice_text + file_text(kivo_fuzz::test_key("bob.pub"));
    if (kivo_pubkey_parse(reinterpret_cast<const uint8_t*>(alice_text.data()), alice_text.size(), "alice.pub",
                          &alice, nullptr) != KIVO_OK ||
        kivo_keyring_parse(reinterpret_cast<const uint8_t*>(ring_text.data()), ring_text.size(), "pubkeyring", &ring,
                           nullptr) != KIVO_OK)
        std::abort();
    identity ident;
    parse_armored_block({reinterpret_cast<const uint8_t*>(alice_text.data()), alice_text.size()}, "alice.pub",
                        bytes_of(alice_key), ident);
    records.emplace(std::span(reinterpret_cast<const uint8_t*>(ring_text.data()), ring_text.size()), "pubkeyring");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivo_error err = {};

    kivo_pubkey* pk = nullptr;
    kivo_status status = kivo_pubkey_parse(data, size, "block", &pk, &err);
    FUZZ_CHECK((status == KIVO_OK) == (pk != nullptr));
    if (pk) {
        check_ident(kivo_pubkey_ident(pk));
    } else {
        FUZZ_CHECK(status == KIVO_E_FORMAT);
        check_failure(status, err);
    }
    kivo_pubkey_free(pk);

    // The record as the reader decodes it, for what the handle must show.
    seckey record;
    identity record_ident;
    bool decoded = succeeds([&] { parse_armored_block({data, size}, "block", bytes_of(record), record_ident); });
    kivo_seckey* sk = nullptr;
    status = kivo_seckey_parse(data, size, "block", &sk, &err);
    FUZZ_CHECK((status == KIVO_OK) == (sk != nullptr));
    if (sk) {
        FUZZ_CHECK(decoded);
        check_ident(kivo_seckey_ident(sk));
        FUZZ_CHECK(std::strcmp(kivo_seckey_ident(sk), record_ident.c_str()) == 0);
        uint8_t fp[8];
        kivo_seckey_fingerprint(sk, fp);
        FUZZ_CHECK(std::memcmp(fp, record.fingerprint.data(), sizeof fp) == 0);
        // No passphrase: opened by the parse, nobody asked. Otherwise a
        // callback that declines leaves it sealed.
        FUZZ_CHECK(kivo_seckey_sealed(sk) == (load_be32(record.kdfrounds) != 0));
        if (kivo_seckey_sealed(sk)) {
            FUZZ_CHECK(kivo_seckey_unlock(sk, declines, nullptr, &err) == KIVO_E_CANCELED);
            FUZZ_CHECK(kivo_seckey_sealed(sk) == 1);
        }
    } else {
        // A record that reads but does not open is one made without a
        // passphrase and damaged since.
        FUZZ_CHECK(status == KIVO_E_FORMAT || (status == KIVO_E_PASSPHRASE && decoded &&
                                                load_be32(record.kdfrounds) == 0));
        check_failure(status, err);
    }
    kivo_seckey_free(sk);

    sig signature;
    identity ident;
    if (succeeds([&] { parse_armored_block({data, size}, "block", bytes_of(signature), ident); })) {
        check_ident(ident.c_str());
        // The keyring entry it names is found alike through the C call and
        // in the records behind it.
        const kivo_pubkey* named = kivo_keyring_find(ring, ident.c_str());
        const keyring_entry* entry = records->find(ident.c_str());
        FUZZ_CHECK((named == nullptr) == (entry == nullptr));
        if (named) {
            uint8_t fp[8];
            kivo_pubkey_fingerprint(named, fp);
            FUZZ_CHECK(std::memcmp(fp, entry->key.fingerprint.data(), sizeof fp) == 0);
        }
        // Checked as the verifier checks it: the fingerprint names the key,
        // then the signature's bytes against the message.
        for (const pubkey* key : {static_cast<const pubkey*>(&alice_key), entry ? &entry->key : nullptr}) {
            if (!key || key->fingerprint != signature.fingerprint)
                continue;
            verified += crypto_sign_verify_detached(signature.signature.data(),
                                                    reinterpret_cast<const unsigned char*>(message.data()),
                                                    message.size(), key->sigkey.data()) == 0;
        }
    }
    kivo_error_clear(&err);
    return 0;
}
