#include "cli/run_decrypt.hpp"

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "crypt/container.hpp"
#include "crypt/decrypt.hpp"
#include "host/files.hpp"
#include "host/output_file.hpp"
#include "cli/keyfiles.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"

namespace kivo {

void decrypt_message(const decrypt_options& options, const passphrase_source& passphrase)
{
    const char* encrypted_path = options.encfile_path.c_str();
    // Named before anything is read: a key file that is the output is
    // refused as soon as it is read, before any prompt; the container
    // itself may be replaced by its plaintext.
    output_file out(options.message_path, output_kind::replace);
    // Secret from the start: in the binary form the plaintext takes the
    // ciphertext's place in this very buffer.
    encrypted_message msg = read_encrypted_message(read_all(encrypted_path, secrecy::secret), encrypted_path);

    check_sender_named(msg, options.pubkey_path != nullptr, options.sender, encrypted_path);
    const container_kind kind = kind_of_message(msg, encrypted_path).kind;
    if (kind == container_kind::passphrase) {
        open_with_passphrase(msg, passphrase);
    } else {
        // The other party's key is found before the passphrase is asked, so
        // a missing key costs no prompt.
        pubkey other;
        if (needs_other_party(kind))
            find_public_key(options.pubkey_path, other_party_ident(msg, options.sender), other);
        locked<seckey> own;
        unlock_secret_key(options.seckey_path, own.get(), nullptr, passphrase);
        switch (kind) {
        case container_kind::ephemeral: open_ephemeral(msg, other, own.get()); break;
        case container_kind::static_key: open_static(msg, other, own.get()); break;
        case container_kind::anonymous: open_anonymous(msg, own.get()); break;
        case container_kind::passphrase: break;
        }
    }

    // The output is opened only now, so a failed decryption never touches it.
    out.open();
    write_all(out.fd(), msg.ciphertext(), out.path());
    out.commit();
}

}  // namespace kivo
