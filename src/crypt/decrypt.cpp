/*
 * Opens an encrypted message over its own bytes with libsodium's detached secret box and box
 * calls. Each opener copies the raw header into a struct, checks the key derivation tag or the
 * fingerprints, and only then decrypts. A caller settles the message's kind first, because the
 * kind decides which opener fits and which keys have to be found for it. Every refusal and failed
 * decryption leaves through fail, which the code relies on not to return.
 */
#include "crypt/decrypt.hpp"

#include <array>
#include <cstring>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"

namespace kivo {

namespace {

// The copy takes sizeof h bytes without looking at the header's length, so the kind must have been
// settled beforehand. What an opener changes in the copy does not reach msg.header.
template <class Header>
Header header_of(const encrypted_message& msg)
{
    Header h;
    std::memcpy(&h, msg.header.data(), sizeof h);
    return h;
}

}  // namespace

void check_sender_named(const encrypted_message& msg, bool peer_given, const char* sender, const char* name)
{
    // A given key wins over a given name, so with both the refusal speaks of -p. With neither,
    // every kind passes.
    if (peer_given) {
        if (msg.is(container_kind::passphrase))
            fail(KIVO_E_REFUSED, "-p names a sender, but %s is a passphrase message: it authenticates no sender",
                 name);
        if (msg.is(container_kind::anonymous))
            fail(KIVO_E_REFUSED, "-p names a sender, but %s is an anonymous message: it authenticates no sender",
                 name);
    } else if (sender) {
        if (msg.is(container_kind::passphrase))
            fail(KIVO_E_REFUSED, "-i %s names a sender, but %s is a passphrase message: it authenticates no sender",
                 printable(sender).c_str(), name);
        if (msg.is(container_kind::anonymous))
            fail(KIVO_E_REFUSED, "-i %s names a sender, but %s is an anonymous message: it authenticates no sender",
                 printable(sender).c_str(), name);
    }
}

const container_kind_entry& kind_of_message(const encrypted_message& msg, const char* name)
{
    const container_kind_entry* kind = msg.kind();
    if (!kind)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    return *kind;
}

bool needs_other_party(container_kind kind)
{
    return kind == container_kind::ephemeral || kind == container_kind::static_key;
}

bool needs_secret_key(container_kind kind) { return kind != container_kind::passphrase; }

// The result borrows from the argument or from msg.ident, so it lasts only as long as the string
// it came from.
const char* other_party_ident(const encrypted_message& msg, const char* sender)
{
    return sender ? sender : msg.ident.c_str();
}

void open_with_passphrase(encrypted_message& msg, const passphrase_source& source)
{
    auto h = header_of<sym_header>(msg);
    // Checked before anyone is asked for a passphrase.
    if (!(h.kdfalg[0] == 'B' && h.kdfalg[1] == 'K'))
        fail(KIVO_E_FORMAT, "unsupported KDF");
    locked<std::array<uint8_t, 32>> key;
    // Salt and rounds come from the message itself, the rounds big-endian: bytes 00 00 00 2a ask
    // for 42.
    derive_protection_key(h.salt, load_be32(h.kdfrounds), source, KIVO_PASSPHRASE_UNLOCK, key.get());
    // The tag is verified before anything is decrypted, so a failure leaves the ciphertext as it
    // was. A wrong passphrase and altered data fail alike here and cannot be told apart.
    if (crypto_secretbox_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                       key->data()) != 0)
        fail(KIVO_E_PASSPHRASE, "sym decryption failed");
}

void open_ephemeral(encrypted_message& msg, const pubkey& sender, const seckey& recipient)
{
    auto h = header_of<ephemeral_header>(msg);
    if (h.pubfingerprint != recipient.fingerprint || h.secfingerprint != sender.fingerprint)
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    // The ephemeral public key opens only if the sender's long-term key
    // boxed it: that is what names the sender.
    if (crypto_box_open_detached(h.ephpubkey.data(), h.ephpubkey.data(), h.ephtag.data(), h.ephpubkey.size(),
                                 h.ephnonce.data(), sender.enckey.data(), recipient.enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
    // Has to follow the unboxing above, since until then h.ephpubkey holds ciphertext and not a
    // usable public key.
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 h.ephpubkey.data(), recipient.enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

void open_static(encrypted_message& msg, const pubkey& other, const seckey& own)
{
    auto h = header_of<static_header>(msg);
    // The box is shared by both parties: the sender opens it with the
    // recipient's public key, the recipient with the sender's. Either way
    // both fingerprints must name the two keys in use, so that an altered
    // header is refused as such.
    bool by_sender = h.pubfingerprint == other.fingerprint;
    // For a message from A to B the header has secfingerprint A and pubfingerprint B. B opens it
    // with other = A: by_sender is false and own must match B. A opens it with other = B:
    // by_sender is true and own must match A.
    const fingerprint_t& expected = by_sender ? h.secfingerprint : h.pubfingerprint;
    // The second test is needed only for the recipient: for the sender, by_sender has already
    // matched the other key.
    if (own.fingerprint != expected || (!by_sender && h.secfingerprint != other.fingerprint))
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 other.enckey.data(), own.enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

void open_anonymous(encrypted_message& msg, const seckey& recipient)
{
    auto h = header_of<anonymous_header>(msg);
    if (h.pubfingerprint != recipient.fingerprint)
        fail(KIVO_E_NO_KEY, "fingerprint mismatch");
    // The ephemeral public key is used as it stands in the header, with no second box around it,
    // so success tells nothing about who made the message.
    if (crypto_box_open_detached(msg.data, msg.data, h.tag.data(), msg.data_length, h.nonce.data(),
                                 h.ephpubkey.data(), recipient.enckey.data()) != 0)
        fail(KIVO_E_DECRYPT, "pub decryption failed");
}

}  // namespace kivo
