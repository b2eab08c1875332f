// The encrypted-message container: a binary header that says how a message
// was encrypted, the ident of the party that encrypted it, and the
// ciphertext; armored text (the default) or a compact binary form.
//
// The container performs no cryptography. Every tag is detached, so the
// ciphertext is exactly as long as the plaintext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/heap_buffer.hpp"
#include "base/identity.hpp"
#include "base/limits.hpp"
#include "keys/records.hpp"

namespace kivo {

// "SP": a message sealed with a secret box under a key derived from a
// passphrase.
struct sym_header {
    std::array<uint8_t, 2> symalg;      // "SP"
    std::array<uint8_t, 2> kdfalg;      // "BK": the key comes from bcrypt_pbkdf
    std::array<uint8_t, 4> kdfrounds;   // big-endian; 0: no passphrase, the key is zero
    std::array<uint8_t, 16> salt;
    std::array<uint8_t, 24> nonce;
    std::array<uint8_t, 16> tag;
};
static_assert(sizeof(sym_header) == 64);
static_assert(offsetof(sym_header, kdfalg) == 2 && offsetof(sym_header, kdfrounds) == 4 &&
              offsetof(sym_header, salt) == 8 && offsetof(sym_header, nonce) == 24 &&
              offsetof(sym_header, tag) == 48);

// "CS": a message boxed directly between two long-term key pairs, so that
// either party can open it.
struct static_header {
    std::array<uint8_t, 2> encalg;      // "CS"
    fingerprint_t secfingerprint;       // the encrypting party's key pair
    fingerprint_t pubfingerprint;       // the recipient's public key
    std::array<uint8_t, 24> nonce;
    std::array<uint8_t, 16> tag;
};
static_assert(sizeof(static_header) == 58);
static_assert(offsetof(static_header, secfingerprint) == 2 && offsetof(static_header, pubfingerprint) == 10 &&
              offsetof(static_header, nonce) == 18 && offsetof(static_header, tag) == 42);

// "eC": a message boxed from a fresh ephemeral key pair to the recipient;
// the ephemeral public key is itself boxed from the sender's long-term key,
// which tells the recipient who sent it.
struct ephemeral_header {
    std::array<uint8_t, 2> encalg;      // "eC"
    fingerprint_t secfingerprint;       // the encrypting party's key pair
    fingerprint_t pubfingerprint;       // the recipient's public key
    std::array<uint8_t, 32> ephpubkey;  // boxed in place, sender to recipient
    std::array<uint8_t, 24> ephnonce;
    std::array<uint8_t, 16> ephtag;
    std::array<uint8_t, 24> nonce;      // of the box that carries the message
    std::array<uint8_t, 16> tag;
};
static_assert(sizeof(ephemeral_header) == 130);
static_assert(offsetof(ephemeral_header, secfingerprint) == 2 && offsetof(ephemeral_header, pubfingerprint) == 10 &&
              offsetof(ephemeral_header, ephpubkey) == 18 && offsetof(ephemeral_header, ephnonce) == 50 &&
              offsetof(ephemeral_header, ephtag) == 74 && offsetof(ephemeral_header, nonce) == 90 &&
              offsetof(ephemeral_header, tag) == 114);

// "eS": a message from an unidentified sender, boxed from an ephemeral key
// pair whose public half travels in clear. Only ever read.
struct anonymous_header {
    std::array<uint8_t, 2> encalg;      // "eS"
    fingerprint_t pubfingerprint;       // the recipient's key pair
    std::array<uint8_t, 32> ephpubkey;  // in clear
    std::array<uint8_t, 24> nonce;
    std::array<uint8_t, 16> tag;
};
static_assert(sizeof(anonymous_header) == 82);
static_assert(offsetof(anonymous_header, pubfingerprint) == 2 && offsetof(anonymous_header, ephpubkey) == 10 &&
              offsetof(anonymous_header, nonce) == 42 && offsetof(anonymous_header, tag) == 66);

// Room for the largest header.
constexpr size_t max_header_length = 132;

// The kinds of container: the tag that starts the header, and the header's
// length. A reader and the decrypting side both go by this one table.
enum class container_kind { passphrase, ephemeral, static_key, anonymous };
struct container_kind_entry {
    container_kind kind;
    char tag[3];
    size_t header_length;
};
inline constexpr container_kind_entry container_kinds[] = {
    {container_kind::passphrase, "SP", sizeof(sym_header)},
    {container_kind::ephemeral, "eC", sizeof(ephemeral_header)},
    {container_kind::static_key, "CS", sizeof(static_header)},
    {container_kind::anonymous, "eS", sizeof(anonymous_header)},
};
static_assert([] {
    for (const container_kind_entry& k : container_kinds)
        if (k.header_length > max_header_length)
            return false;
    return true;
}());

// The kind whose tag starts `header` (at least 2 bytes), or nullptr.
const container_kind_entry* kind_of_tag(const uint8_t* header);

// A container as read back. The ciphertext lies inside `storage`: the whole
// input's buffer for the binary form read from a buffer it was given, a
// buffer of its own otherwise.
// `storage` wipes what it must when released, the ciphertext (by then
// perhaps the plaintext) included.
struct encrypted_message {
    std::array<uint8_t, max_header_length> header{};
    size_t header_length = 0;  // bytes actually present, whatever the kind
    identity ident;
    uint8_t* data = nullptr;   // the ciphertext, decrypted where it lies
    size_t data_length = 0;
    heap_buffer storage;

    std::span<uint8_t> ciphertext() { return {data, data_length}; }
    // The kind whose tag and header length the header has, or nullptr:
    // the armored form checks only the syntax, so either may be wrong.
    const container_kind_entry* kind() const
    {
        const container_kind_entry* k = header_length >= 2 ? kind_of_tag(header.data()) : nullptr;
        return k && k->header_length == header_length ? k : nullptr;
    }
    bool is(container_kind k) const
    {
        const container_kind_entry* mine = kind();
        return mine && mine->kind == k;
    }
};

// A container as written, in the pieces that go out one after the other:
// what comes before the data (the BEGIN and ident lines, the header's
// base64 and the DATA line; or the magic, the header and the ident), the
// data itself (its base64 lines; or the ciphertext as it lies), and what
// follows it (the END line; nothing). The data is not copied into one
// buffer with the rest, so that a writer of large messages holds it once.
struct encrypted_message_text {
    std::string head;
    heap_buffer body;
    std::string_view tail;

    std::array<std::span<const uint8_t>, 3> pieces() const;
    size_t size() const { return head.size() + body.size() + tail.size(); }
};

// Makes one container of `data`, the ciphertext, handed over whole with
// whatever wiping its owner asked for. The binary form keeps it as the
// body; the armored form lets it go as soon as its base64 is made, so that
// the two are not held together while the text is written out. Every
// allocation happens here, before an output is opened.
encrypted_message_text write_encrypted_message(std::span<const uint8_t> header, const char* ident, heap_buffer data,
                                               bool binary);

// Bytes that write_encrypted_message writes for a header, an identity and
// data of these lengths, in the form asked.
size_t encrypted_message_length(size_t header_length, size_t ident_length, size_t data_length, bool binary);

// Refuses data whose container, in the form asked, would be larger than kivo
// reads (max_output): it could be written but never decrypted. Made before
// the output is opened, and before a passphrase is asked wherever the data
// and the identity are known by then; `name` names the message.
void check_encrypted_message(size_t header_length, const char* ident, size_t data_length, bool binary,
                             const char* name);

// Parses the container in `bytes`, in either form; `name` names it in
// reports. Only the syntax is checked; whether the header's kind and length
// agree is the decrypting side's to judge. The binary form is told by its
// magic; anything else is armored text, which ends at its first zero byte
// within the bytes. Nothing past the bytes is read.
//
// Given the input's own buffer (secret, since in the binary form it will
// hold the plaintext), the reader keeps it and leaves the binary form's
// ciphertext where it lies; the armored form's text is released unwiped
// once decoded. Given a span, the ciphertext is copied into a secret
// buffer of the message's own, and the bytes stay the caller's.
encrypted_message read_encrypted_message(heap_buffer bytes, const char* name);
encrypted_message read_encrypted_message(std::span<const uint8_t> bytes, const char* name);

}  // namespace kivo
