// The armored block reader, for each of the three records a block can hold:
// a public key (76 bytes), a secret key (172) and a signature (74). What
// reads goes on to the cryptography behind it: a secret key that needs no
// passphrase is unlocked, a signature is verified as a detached signature of
// the seeds' message, by alice's key and by the keyring entry it names.

#include <cstring>

#include "base/wiped.hpp"
#include "fuzz_support.hpp"
#include "keys/armor.hpp"
#include "keys/keyfiles.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"
#include "cli/run_verify.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

std::string block_path;
std::string message_path;
std::string alice_pub;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What the reader hands back as an identity: 1 to 63 non-white characters,
// none of them a control byte.
void check_ident(const identity& ident)
{
    size_t n = strnlen(ident.text, sizeof ident.text);
    FUZZ_CHECK(n >= 1 && n <= identity::max_length);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(ident.text[i]);
        FUZZ_CHECK(!white(ident.text[i]) && c >= 0x20 && c != 0x7f);
    }
}

template <class Record>
bool read_as(Record& record, identity& ident)
{
    std::memset(ident.text, 0x55, sizeof ident.text);
    bool read = succeeds([&] { read_armored_block(block_path.c_str(), bytes_of(record), ident); });
    if (read)
        check_ident(ident);
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    block_path = kivo_fuzz::scratch_path("block");
    // The message that the detached signatures among the seeds sign.
    message_path = kivo_fuzz::scratch_path("message");
    kivo_fuzz::put_file(message_path, "Meet me at noon.\n");
    alice_pub = kivo_fuzz::test_key("alice.pub");
    kivo_fuzz::home_with_keyring();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivo_fuzz::put_file(block_path, data, size);
    identity ident;

    pubkey pub;
    read_as(pub, ident);
    sig signature;
    if (read_as(signature, ident)) {
        verify_options by_file{.message_path = message_path.c_str(),
                               .sigfile_path = block_path,
                               .pubkey_path = alice_pub.c_str(),
                               .quiet = true};
        verify_options by_keyring = by_file;
        by_keyring.pubkey_path = nullptr;
        succeeds([&] { verify_message(by_file); });
        succeeds([&] { verify_message(by_keyring); });
    }

    wiped<seckey> sec;
    if (read_as(sec.get(), ident) && load_be32(sec->kdfrounds) == 0) {
        // No passphrase: nobody is asked, the protection key is all zero.
        wiped<seckey> unlocked;
        identity unlocked_ident;
        if (succeeds([&] { unlock_secret_key(block_path.c_str(), unlocked.get(), &unlocked_ident, passphrase_source{}); })) {
            check_ident(unlocked_ident);
            FUZZ_CHECK(std::strcmp(unlocked_ident.c_str(), ident.c_str()) == 0);
            // The clear half of the record is the file's, untouched.
            FUZZ_CHECK(std::memcmp(unlocked.bytes().data(), sec.bytes().data(), seckey_sealed_offset) == 0);
        }
    }
    return 0;
}
