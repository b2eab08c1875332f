#include "crypt/encrypt.hpp"

#include <array>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "base/wiped.hpp"
#include "crypt/container.hpp"
#include "host/files.hpp"
#include "keys/keyring.hpp"
#include "keys/protect.hpp"
#include "keys/keyfiles.hpp"
#include "keys/records.hpp"

namespace kivo {

namespace {

using key32 = std::array<uint8_t, 32>;

// What a passphrase message carries where a public-key message names its
// sender.
constexpr const char* symmetric_ident = "<symmetric>";

// The whole message, wiped on every path: until it is encrypted in place it
// is the plaintext.
heap_buffer read_message(const char* path)
{
    return read_all(path, secrecy::secret);
}

void encrypt_with_passphrase(const encrypt_options& options, output_file& out, const passphrase_source& passphrase)
{
    heap_buffer message = read_message(options.message_path);
    check_encrypted_message(sizeof(sym_header), symmetric_ident, message.size(), options.binary,
                            options.message_path);
    const uint32_t rounds = options.rounds;

    sym_header h;
    set_tag(h.symalg, "SP");
    set_tag(h.kdfalg, "BK");
    store_be32(h.kdfrounds, rounds);
    randombytes_buf(h.salt.data(), h.salt.size());

    locked<key32> key;
    derive_protection_key(h.salt, rounds, passphrase, KIVO_PASSPHRASE_NEW, key.get());
    randombytes_buf(h.nonce.data(), h.nonce.size());
    if (crypto_secretbox_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                                  key->data()) != 0)
        fail(KIVO_E_INTERNAL, "sym encryption failed");
    key.wipe();

    write_encrypted_message(out, bytes_of(h), symmetric_ident, std::move(message),
                            options.binary);
}

void encrypt_static(const encrypt_options& options, output_file& out, const passphrase_source& passphrase)
{
    locked<seckey> sender;
    pubkey recipient;
    find_public_key(options.pubkey_path, options.ident, recipient);
    identity sender_ident;
    // The passphrase is asked before the message is read.
    unlock_secret_key(options.seckey_path, sender.get(), &sender_ident, passphrase);
    heap_buffer message = read_message(options.message_path);
    check_encrypted_message(sizeof(static_header), sender_ident.c_str(), message.size(), options.binary,
                            options.message_path);

    static_header h;
    set_tag(h.encalg, "CS");
    h.secfingerprint = sender->fingerprint;
    h.pubfingerprint = recipient.fingerprint;
    randombytes_buf(h.nonce.data(), h.nonce.size());
    if (crypto_box_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                            recipient.enckey.data(), sender->enckey.data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");
    sender.wipe();

    write_encrypted_message(out, bytes_of(h), sender_ident.c_str(), std::move(message),
                            options.binary);
}

void encrypt_ephemeral(const encrypt_options& options, output_file& out, const passphrase_source& passphrase)
{
    heap_buffer message = read_message(options.message_path);
    pubkey recipient;
    find_public_key(options.pubkey_path, options.ident, recipient);
    locked<seckey> sender;
    identity sender_ident;
    // The identity that the container will carry is in the secret key
    // file's clear part: a container too large to read back is refused
    // before anyone is asked for a passphrase.
    read_secret_key(options.seckey_path, sender.get(), sender_ident);
    check_encrypted_message(sizeof(ephemeral_header), sender_ident.c_str(), message.size(), options.binary,
                            options.message_path);
    open_secret_key(sender.get(), passphrase);

    ephemeral_header h;
    set_tag(h.encalg, "eC");
    h.secfingerprint = sender->fingerprint;
    h.pubfingerprint = recipient.fingerprint;

    // A fresh key pair for every message: its public half goes straight into
    // the header, where it is boxed in place below.
    locked<key32> ephemeral;
    crypto_box_keypair(h.ephpubkey.data(), ephemeral->data());
    randombytes_buf(h.nonce.data(), h.nonce.size());
    if (crypto_box_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                            recipient.enckey.data(), ephemeral->data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");

    // Boxing the ephemeral public key from the sender's long-term key is
    // what lets the recipient know who sent the message.
    randombytes_buf(h.ephnonce.data(), h.ephnonce.size());
    if (crypto_box_detached(h.ephpubkey.data(), h.ephtag.data(), h.ephpubkey.data(), h.ephpubkey.size(),
                            h.ephnonce.data(), recipient.enckey.data(), sender->enckey.data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");
    sender.wipe();
    ephemeral.wipe();

    write_encrypted_message(out, bytes_of(h), sender_ident.c_str(), std::move(message),
                            options.binary);
}

}  // namespace

void encrypt_message(const encrypt_options& options, const passphrase_source& passphrase)
{
    // Named before anything is read: a key file that is the output is
    // refused as soon as it is read, before any prompt; the message itself
    // may be replaced by its container.
    output_file out(options.encfile_path.c_str(), output_kind::replace);
    if (!options.pubkey_path && !options.ident)
        encrypt_with_passphrase(options, out, passphrase);
    else if (options.static_key)
        encrypt_static(options, out, passphrase);
    else
        encrypt_ephemeral(options, out, passphrase);
    out.commit();
}

}  // namespace kivo
