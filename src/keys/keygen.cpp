#include "keys/keygen.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/wiped.hpp"
#include "keys/armor.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"

namespace kivo {

namespace {

// True when an identity written on an "ident:" line reads back as itself.
bool ident_reads_back(const char* ident)
{
    // Readers take the first run of at most 63 non-white characters after
    // "ident:", so only such a run comes back as it was written.
    size_t length = std::strlen(ident);
    if (length == 0 || length > 63)
        return false;
    return std::strpbrk(ident, " \t\n\r\v\f") == nullptr;
}

}  // namespace

void generate_keys(const char* pubkey_path, const char* seckey_path, const char* ident, uint32_t rounds)
{
    if (!ident)
        ident = std::getenv("USER");
    if (!ident)
        ident = "unknown";
    if ((pubkey_path == nullptr) != (seckey_path == nullptr))
        usage("must specify pubkey and seckey");
    // A key pair whose files name somebody else, or cannot be read at all,
    // is refused before the key directory, the terminal or any file is used.
    if (!ident_reads_back(ident))
        fail("invalid ident \"%s\": it must be 1 to 63 bytes without white space", printable(ident).c_str());

    // The key directory and the secret key path are settled before any key
    // exists and before the prompt, so an unusable directory asks nothing.
    if (!seckey_path) {
        make_key_directory();
        seckey_path = default_path("seckey");
    }

    wiped<seckey> secret;
    pubkey pub{};
    crypto_sign_ed25519_keypair(pub.sigkey.data(), secret->sigkey.data());
    crypto_box_keypair(pub.enckey.data(), secret->enckey.data());
    fingerprint_t fingerprint;
    randombytes_buf(fingerprint.data(), fingerprint.size());
    secret->fingerprint = fingerprint;
    set_tag(secret->sigalg, "Ed");
    set_tag(secret->encalg, "CS");
    set_tag(secret->symalg, "SP");
    set_tag(secret->kdfalg, "BK");

    // The passphrase is read and confirmed before any key file is opened:
    // an empty or mistyped one leaves nothing behind.
    seal_secret_key(secret.get(), rounds);
    write_armored_block(seckey_path, "SECRET KEY", secret.bytes(), ident, O_EXCL, 0600);
    sodium_memzero(secret.bytes().data(), secret.bytes().size());

    pub.fingerprint = fingerprint;
    set_tag(pub.sigalg, "Ed");
    set_tag(pub.encalg, "CS");
    // Formed only now: the default path shares one buffer with the secret
    // key path, which has served by this point.
    if (!pubkey_path)
        pubkey_path = default_path("pubkey");
    write_armored_block(pubkey_path, "PUBLIC KEY", bytes_of(pub), ident, O_EXCL, 0666);
}

}  // namespace kivo
