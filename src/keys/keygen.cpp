#include "keys/keygen.hpp"

#include <cstring>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/identity.hpp"
#include "base/locked.hpp"
#include "keys/armor.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"

namespace kivo {

namespace {

// True when an identity written on an "ident:" line reads back as itself.
bool ident_reads_back(const char* ident)
{
    // Readers take the first run of at most identity::max_length non-white
    // characters after "ident:", so only such a run comes back as written.
    size_t length = std::strlen(ident);
    if (length == 0 || length > identity::max_length)
        return false;
    return std::strpbrk(ident, " \t\n\r\v\f") == nullptr;
}

}  // namespace

void check_ident(const char* ident)
{
    // A key pair whose files name somebody else, or cannot be read at all,
    // is refused.
    if (!ident_reads_back(ident))
        fail(KIVO_E_ARGUMENT, "invalid ident \"%s\": it must be 1 to %zu bytes without white space",
             printable(ident).c_str(), identity::max_length);
    // Nor may it hold a byte that a report escapes. A C0 control or DEL
    // every reader refuses on an ident line: such keys, and all made with
    // them, would never open. A C1 control (a byte 0x80 to 0x9F outside
    // valid UTF-8, or U+0080 to U+009F) reads back, but a terminal in 8-bit
    // mode takes it for the start of an escape sequence, so that
    // "alice\x9b6D\x9bKmallory" would be filed as one name and shown as
    // another. Readers still take a C1 byte: an identity in a legacy 8-bit
    // encoding may hold one, as keys made before this rule do.
    if (printable(ident) != ident)
        fail(KIVO_E_ARGUMENT, "invalid ident \"%s\": it must not hold control characters", printable(ident).c_str());
}

key_pair_text generate_key_pair(const char* ident, uint32_t rounds, const passphrase_source& source)
{
    locked<seckey> secret;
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

    // The passphrase is asked (and confirmed, where the source does so)
    // before either text exists.
    seal_secret_key(secret.get(), rounds, source);
    key_pair_text pair;
    pair.seckey_text = armored_block_text("SECRET KEY", secret.bytes(), ident, secrecy::secret);
    secret.wipe();

    pub.fingerprint = fingerprint;
    set_tag(pub.sigalg, "Ed");
    set_tag(pub.encalg, "CS");
    pair.pubkey_text = armored_block_text("PUBLIC KEY", bytes_of(pub), ident, secrecy::none);
    return pair;
}

}  // namespace kivo
