#include "keys/keygen.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"
#include "host/output_file.hpp"
#include "host/signals.hpp"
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

void generate_keys(const generate_options& options, const passphrase_source& passphrase)
{
    const char* ident = options.ident;
    if (!ident)
        ident = std::getenv("USER");
    if (!ident)
        ident = "unknown";
    // A key pair whose files name somebody else, or cannot be read at all,
    // is refused before the key directory, the terminal or any file is used.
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

    // The key directory and the default paths are settled before any key
    // exists and before the prompt, so an unusable directory asks nothing.
    // The front end lets through both paths or neither.
    std::string seckey_path, pubkey_path;
    if (options.seckey_path) {
        seckey_path = options.seckey_path;
        pubkey_path = options.pubkey_path;
    } else {
        make_key_directory();
        seckey_path = default_path("seckey");
        pubkey_path = default_path("pubkey");
    }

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

    // The passphrase is read and confirmed before any key file is opened:
    // an empty or mistyped one leaves nothing behind.
    seal_secret_key(secret.get(), options.rounds, passphrase);
    // The secret key file is placed first, so that an existing one stops the
    // run before the public key is written; it stays only once the public
    // key file stands too, so a failed run leaves a whole pair or nothing.
    output_file secret_file(seckey_path.c_str(), output_kind::new_file, 0600);
    write_armored_block(secret_file, "SECRET KEY", secret.bytes(), ident);
    secret_file.place();
    secret.wipe();

    pub.fingerprint = fingerprint;
    set_tag(pub.sigalg, "Ed");
    set_tag(pub.encalg, "CS");
    output_file public_file(pubkey_path.c_str(), output_kind::new_file, 0666);
    write_armored_block(public_file, "PUBLIC KEY", bytes_of(pub), ident);
    // Both names stay, or a signal takes both: none comes between the two.
    signals_held held;
    public_file.commit();
    secret_file.commit();
}

}  // namespace kivo
