/*
 * Encrypts a message in its own buffer and hands it, with a filled-in header, to
 * write_encrypted_message. Each scheme checks the size, fills the header, draws fresh random
 * nonces, and boxes the message with the tag going into the header. The header is serialized last,
 * because tags and nonces are part of it. The openers in decrypt.cpp read back the same fields.
 */
#include "crypt/encrypt.hpp"

#include <array>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"

namespace kivo {

namespace {

using key32 = std::array<uint8_t, 32>;

}  // namespace

encrypted_message_text encrypt_with_passphrase(heap_buffer message, const char* name, uint32_t rounds,
                                               const passphrase_source& source, bool binary)
{
    check_encrypted_message(sizeof(sym_header), symmetric_ident, message.size(), binary, name);

    sym_header h;
    set_tag(h.symalg, "SP");
    set_tag(h.kdfalg, "BK");
    // Stored big-endian so that the reader can derive the same key: 42 becomes 00 00 00 2a.
    store_be32(h.kdfrounds, rounds);
    randombytes_buf(h.salt.data(), h.salt.size());

    locked<key32> key;
    // The salt must already be drawn, since the key depends on it and the reader has only the
    // header's copy to repeat the derivation.
    derive_protection_key(h.salt, rounds, source, KIVO_PASSPHRASE_NEW, key.get());
    randombytes_buf(h.nonce.data(), h.nonce.size());
    // The tag is detached, so the ciphertext is exactly as long as the plaintext and fits the same
    // buffer.
    if (crypto_secretbox_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                                  key->data()) != 0)
        fail(KIVO_E_INTERNAL, "sym encryption failed");
    // The key is done with once the box is made, so it is wiped before the output is built.
    key.wipe();

    return write_encrypted_message(bytes_of(h), symmetric_ident, std::move(message), binary);
}

encrypted_message_text encrypt_static(heap_buffer message, const char* name, const seckey& sender,
                                      const char* sender_ident, const pubkey& recipient, bool binary)
{
    check_encrypted_message(sizeof(static_header), sender_ident, message.size(), binary, name);

    static_header h;
    set_tag(h.encalg, "CS");
    h.secfingerprint = sender.fingerprint;
    h.pubfingerprint = recipient.fingerprint;
    // The same two key pairs give the same shared key for every message, so a fresh nonce is what
    // keeps two messages from sharing a key stream.
    randombytes_buf(h.nonce.data(), h.nonce.size());
    if (crypto_box_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                            recipient.enckey.data(), sender.enckey.data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");

    return write_encrypted_message(bytes_of(h), sender_ident, std::move(message), binary);
}

encrypted_message_text encrypt_ephemeral(heap_buffer message, const char* name, const seckey& sender,
                                         const char* sender_ident, const pubkey& recipient, bool binary)
{
    check_encrypted_message(sizeof(ephemeral_header), sender_ident, message.size(), binary, name);

    ephemeral_header h;
    set_tag(h.encalg, "eC");
    h.secfingerprint = sender.fingerprint;
    h.pubfingerprint = recipient.fingerprint;

    // A fresh key pair for every message: its public half goes straight into
    // the header, where it is boxed in place below.
    locked<key32> ephemeral;
    crypto_box_keypair(h.ephpubkey.data(), ephemeral->data());
    randombytes_buf(h.nonce.data(), h.nonce.size());
    // The recipient reaches the same shared key from its own secret key and the ephemeral public
    // key.
    if (crypto_box_detached(message.data(), h.tag.data(), message.data(), message.size(), h.nonce.data(),
                            recipient.enckey.data(), ephemeral->data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");

    // Boxing the ephemeral public key from the sender's long-term key is
    // what lets the recipient know who sent the message.
    randombytes_buf(h.ephnonce.data(), h.ephnonce.size());
    // From here on h.ephpubkey holds ciphertext, with a nonce and tag of its own apart from the
    // message's. The recipient must undo this box first.
    if (crypto_box_detached(h.ephpubkey.data(), h.ephtag.data(), h.ephpubkey.data(), h.ephpubkey.size(),
                            h.ephnonce.data(), recipient.enckey.data(), sender.enckey.data()) != 0)
        fail(KIVO_E_INTERNAL, "pub encryption failed");
    // With this secret gone, the sender's long-term key cannot open the message again; only the
    // recipient's secret key can.
    ephemeral.wipe();

    return write_encrypted_message(bytes_of(h), sender_ident, std::move(message), binary);
}

}  // namespace kivo
