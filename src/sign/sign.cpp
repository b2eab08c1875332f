#include "sign/sign.hpp"

#include <fcntl.h>

#include <sodium.h>

#include "base/locked.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"
#include "keys/armor.hpp"
#include "keys/protect.hpp"
#include "keys/keyfiles.hpp"
#include "keys/records.hpp"
#include "sign/signed_message.hpp"

namespace kivo {

void sign_message(const sign_options& options, const passphrase_source& passphrase)
{
    // The output is named before anything is read, so that an input it may
    // not replace (the secret key; for a detached signature, the message
    // too) is refused as soon as it is read, before any prompt.
    output_file out(options.sigfile_path.c_str(), options.embedded ? output_kind::replace : output_kind::separate);
    // The message comes first, before anyone is asked for a passphrase.
    heap_buffer message = read_all(options.message_path, secrecy::none);

    sig signature;
    identity ident;
    {
        locked<seckey> key;
        read_secret_key(options.seckey_path, key.get(), ident);
        // A signed message that would not read back as this message, or not
        // at all, is refused with the identity it would carry, before anyone
        // is asked for a passphrase.
        if (options.embedded)
            check_signed_message(message.span(), ident.c_str(), options.message_path);
        open_secret_key(key.get(), passphrase);
        crypto_sign_detached(signature.signature.data(), nullptr, message.data(), message.size(),
                             key->sigkey.data());
        signature.fingerprint = key->fingerprint;
        set_tag(signature.sigalg, "Ed");
    }  // the secret key is wiped here, before any output exists

    // Only now is the output opened: a failure up to here leaves an existing
    // file at the output path as it was. The identity is the secret key's own.
    if (options.embedded)
        write_signed_message(out, message.span(), ident.c_str(), signature);
    else
        write_armored_block(out, "SIGNATURE", bytes_of(signature), ident.c_str());
    out.commit();
}

}  // namespace kivo
