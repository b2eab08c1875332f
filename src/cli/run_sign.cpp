#include "cli/run_sign.hpp"

#include "base/locked.hpp"
#include "host/files.hpp"
#include "host/output_file.hpp"
#include "keys/passphrase.hpp"
#include "cli/keyfiles.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"
#include "sign/sign.hpp"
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
        signature = sign_bytes(key.get(), message.span());
    }  // the secret key is wiped here, before any output exists

    // Only now is the output opened: a failure up to here leaves an existing
    // file at the output path as it was. What is written is made whole
    // first, so that an identity too long for it is refused before the
    // output is touched; the identity is the secret key's own. A signed
    // message is written in pieces, its message from the buffer it was read
    // into, so that a large one is held in memory once.
    if (options.embedded) {
        signed_message_pieces text(message.span(), ident.c_str(), signature);
        out.open();
        for (std::span<const uint8_t> piece : text.pieces())
            write_all(out.fd(), piece, out.path());
    } else {
        heap_buffer text = signature_text(signature, ident.c_str());
        out.open();
        write_all(out.fd(), text.span(), out.path());
    }
    out.commit();
}

}  // namespace kivo
