#include "sign/verify.hpp"

#include <cstdio>

#include <sodium.h>

#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "host/files.hpp"
#include "keys/armor.hpp"
#include "keys/keyring.hpp"
#include "keys/keyfiles.hpp"
#include "keys/records.hpp"
#include "sign/signed_message.hpp"

namespace kivo {

namespace {

// The last two checks, in their fixed order: the fingerprint first, so that a
// signature by another key is reported as such before any cryptography.
void check_signature(const sig& signature, std::span<const uint8_t> message, const pubkey& key)
{
    if (signature.fingerprint != key.fingerprint)
        fail(KIVO_E_NO_KEY, "verification failed: checked against wrong key");
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.sigkey.data()) != 0)
        fail(KIVO_E_SIGNATURE, "signature verification failed");
}

// A line that cannot be written is a failure: a caller that reads the line
// must not take its absence for anything but an error.
void report_verified(bool quiet)
{
    if (quiet)
        return;
    if (std::puts("Signature Verified") == EOF || std::fflush(stdout) == EOF)
        fail_sys(KIVO_E_SYSTEM, "write to %s", "-");
}

// The identity whose keyring entry is the key. The identity a signature
// carries is only a name that its maker wrote: anyone can sign "Pay Bob --
// Alice" under the name bob. Naming the signer with -i makes the signature
// verify only by that entry, so one by anybody else is the wrong key.
const char* signer_of(const verify_options& options, const char* carried)
{
    return options.signer ? options.signer : carried;
}

}  // namespace

void verify_message(const verify_options& options)
{
    const char* sigfile_path = options.sigfile_path.c_str();
    pubkey key;
    if (options.message_path) {
        // Detached: the message is every byte of its file, zero bytes included.
        heap_buffer message = read_all(options.message_path, secrecy::none);
        sig signature;
        identity ident;
        read_armored_block(sigfile_path, bytes_of(signature), ident);
        find_public_key(options.pubkey_path, signer_of(options, ident.c_str()), key);
        check_signature(signature, message.span(), key);
    } else {
        // Embedded: the message is verified where it lies in the file buffer.
        heap_buffer file = read_all(sigfile_path, secrecy::none);
        signed_message parsed;
        parse_signed_message(file.text(), sigfile_path, parsed);
        find_public_key(options.pubkey_path, signer_of(options, parsed.ident.c_str()), key);
        check_signature(parsed.signature, parsed.message, key);
    }
    report_verified(options.quiet);
}

}  // namespace kivo
