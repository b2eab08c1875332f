#include "crypt/decrypt.hpp"

#include <array>
#include <cstring>
#include <fcntl.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "crypt/container.hpp"
#include "host/files.hpp"
#include "keys/keyring.hpp"
#include "keys/protect.hpp"
#include "keys/keyfiles.hpp"
#include "keys/records.hpp"

namespace kivo {

namespace {

template <class Header>
Header header_of(const encrypted_message& msg)
{
    Header h;
    std::memcpy(&h, msg.header.data(), sizeof h);
    return h;
}

void open_with_passphrase(encrypted_message& msg, const passphrase_source& passphrase)
{
    auto h = header_of<sym_header>(msg);
    // Checked before anyone is asked for a passphrase.
    if (!(h.kdfalg[0] == 'B' && h.kdfalg[1] == 'K'))
        fail(KIVO_E_FORMAT, "unsupported KDF");
    locked<std::array<uint8_t, 32>> key;
    derive_protection_key(h.salt, load_be32(h.kdfrounds), passphrase, KIVO_PASSPHRASE_UNLOCK, key.get());
    if (crypto_secretbox_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                       key->data()) != 0)
        fail(KIVO_E_PASSPHRASE, "sym decryption failed");
}

void open_ephemeral(encrypted_message& msg, const char* pubkey_path, const char* sender_ident,
                    const char* seckey_path, const passphrase_source& passphrase)
{
    auto h = header_of<ephemeral_header>(msg);
    // The sender's key is found before the passphrase is asked, so a missing
    // key costs no prompt.
    pubkey sender;
    find_public_key(pubkey_path, sender_ident, sender);
    locked<seckey> recipient;
    unlock_secret_key(seckey_path, recipient.get(), nullptr, passphrase);
    if (h.pubfingerprint != recipient->fingerprint || h.secfingerprint != sender.fingerprint)
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    // The ephemeral public key opens only if the sender's long-term key
    // boxed it: that is what names the sender.
    if (crypto_box_open_detached(h.ephpubkey.data(), h.ephpubkey.data(), h.ephtag.data(), h.ephpubkey.size(),
                                 h.ephnonce.data(), sender.enckey.data(), recipient->enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 h.ephpubkey.data(), recipient->enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

void open_static(encrypted_message& msg, const char* pubkey_path, const char* other_ident, const char* seckey_path,
                 const passphrase_source& passphrase)
{
    auto h = header_of<static_header>(msg);
    pubkey other;
    find_public_key(pubkey_path, other_ident, other);
    locked<seckey> own;
    unlock_secret_key(seckey_path, own.get(), nullptr, passphrase);
    // The box is shared by both parties: the sender opens it with the
    // recipient's public key, the recipient with the sender's. Either way
    // both fingerprints must name the two keys in use, so that an altered
    // header is refused as such.
    bool by_sender = h.pubfingerprint == other.fingerprint;
    const fingerprint_t& expected = by_sender ? h.secfingerprint : h.pubfingerprint;
    if (own->fingerprint != expected || (!by_sender && h.secfingerprint != other.fingerprint))
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 other.enckey.data(), own->enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

void open_anonymous(encrypted_message& msg, const char* seckey_path, const passphrase_source& passphrase)
{
    auto h = header_of<anonymous_header>(msg);
    locked<seckey> recipient;
    unlock_secret_key(seckey_path, recipient.get(), nullptr, passphrase);
    if (h.pubfingerprint != recipient->fingerprint)
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 h.ephpubkey.data(), recipient->enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

}  // namespace

void decrypt_message(const decrypt_options& options, const passphrase_source& passphrase)
{
    const char* encrypted_path = options.encfile_path.c_str();
    // Named before anything is read: a key file that is the output is
    // refused as soon as it is read, before any prompt; the container
    // itself may be replaced by its plaintext.
    output_file out(options.message_path, output_kind::replace);
    encrypted_message msg = read_encrypted_message(encrypted_path);

    // Whoever names the other party, its key with -p or its keyring entry
    // with -i, means to have it checked. A passphrase message or an
    // anonymous one authenticates no sender key (anyone with the passphrase,
    // or with the recipient's public key, can make one under any identity),
    // so it is refused rather than opened unchecked, before any key is read.
    if (options.pubkey_path) {
        if (msg.is(container_kind::passphrase))
            fail(KIVO_E_REFUSED, "-p names a sender, but %s is a passphrase message: it authenticates no sender",
                 encrypted_path);
        if (msg.is(container_kind::anonymous))
            fail(KIVO_E_REFUSED, "-p names a sender, but %s is an anonymous message: it authenticates no sender",
                 encrypted_path);
    } else if (options.sender) {
        if (msg.is(container_kind::passphrase))
            fail(KIVO_E_REFUSED, "-i %s names a sender, but %s is a passphrase message: it authenticates no sender",
                 printable(options.sender).c_str(), encrypted_path);
        if (msg.is(container_kind::anonymous))
            fail(KIVO_E_REFUSED, "-i %s names a sender, but %s is an anonymous message: it authenticates no sender",
                 printable(options.sender).c_str(), encrypted_path);
    }
    // The identity whose keyring entry is the other party's key, when -p
    // does not name it. The identity a message carries is only a name that
    // its maker wrote; named with -i, the entry is the one the message must
    // have been made with, whatever it carries.
    const char* other = options.sender ? options.sender : msg.ident.c_str();

    const container_kind_entry* kind = msg.kind();
    if (!kind)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", encrypted_path);
    switch (kind->kind) {
    case container_kind::passphrase:
        open_with_passphrase(msg, passphrase);
        break;
    case container_kind::ephemeral:
        open_ephemeral(msg, options.pubkey_path, other, options.seckey_path, passphrase);
        break;
    case container_kind::static_key:
        open_static(msg, options.pubkey_path, other, options.seckey_path, passphrase);
        break;
    case container_kind::anonymous:
        open_anonymous(msg, options.seckey_path, passphrase);
        break;
    }

    // The output is opened only now, so a failed decryption never touches it.
    out.open();
    write_all(out.fd(), msg.ciphertext(), out.path());
    out.commit();
}

}  // namespace kivo
