// The C face of encrypted messages: inspecting a container, encrypting
// and decrypting in memory, over the steps of crypt/ in the order that the
// header's comments give.
#include <cstdint>
#include <cstring>
#include <span>

#include "kivo.h"
#include "base/failure.hpp"
#include "base/heap_buffer.hpp"
#include "base/limits.hpp"
#include "crypt/container.hpp"
#include "crypt/decrypt.hpp"
#include "crypt/encrypt.hpp"
#include "lib/face.hpp"
#include "lib/handles.hpp"

namespace kivo {
namespace {

constexpr unsigned known_flags = KIVO_NO_PASSPHRASE | KIVO_EMBED | KIVO_BINARY | KIVO_STATIC;

const char* name_or_dash(const char* name) { return name ? name : "-"; }

// The caller's bytes, after the rules every input shares: NULL only with no
// bytes, and no more than the command reads.
std::span<const uint8_t> input(const uint8_t* data, size_t len, const char* name)
{
    if (!data && len > 0)
        face::bad_argument("NULL input with a length");
    if (len > max_input)
        fail(KIVO_E_REFUSED, "msg too large in %s", name);
    return {data, len};
}

// The keyring's first entry for `ident`, as the command finds it.
const pubkey& find_in_keyring(const kivo_keyring* ring, const char* ident)
{
    const kivo_pubkey* entry = kivo_keyring_find(ring, ident);
    // The identity may come from somebody else's message: echoed printable.
    if (!entry)
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());
    return entry->entry.key;
}

// A copy of the message in a secret buffer of its own, to be encrypted in
// place: until then it is the plaintext, wiped on every path.
heap_buffer plaintext_copy(std::span<const uint8_t> msg)
{
    heap_buffer copy = face::made({msg}, secrecy::secret);
    advise_no_dump(copy.data(), copy.size() + 1);
    return copy;
}

}  // namespace
}  // namespace kivo

using namespace kivo;

extern "C" kivo_status kivo_inspect(const uint8_t* enc, size_t len, const char* name, char kind[3], char ident[64],
                                    kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!kind || !ident)
            face::bad_argument("kivo_inspect: kind and ident are needed");
        name = name_or_dash(name);
        encrypted_message msg = read_encrypted_message(input(enc, len, name), name);
        const container_kind_entry& k = kind_of_message(msg, name);
        std::memcpy(kind, k.tag, 3);
        std::memcpy(ident, msg.ident.text, sizeof msg.ident.text);
    });
}

extern "C" kivo_status kivo_encrypt(const kivo_seckey* from, const kivo_pubkey* to, kivo_passphrase_fn fn,
                                    void* ctx, const uint8_t* msg, size_t len, const char* name, unsigned flags,
                                    kivo_buf* out, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!out)
            face::bad_argument("kivo_encrypt: out is needed");
        if (flags & ~known_flags)
            face::bad_argument("kivo_encrypt: undefined flags");
        const bool binary = (flags & KIVO_BINARY) != 0;
        if (to && !from)
            face::bad_argument("kivo_encrypt: a recipient needs the sender's key");
        if (to && from->sealed)
            face::bad_argument("kivo_encrypt: the sender's key is sealed");
        const bool no_passphrase = (flags & KIVO_NO_PASSPHRASE) != 0;
        if (!to && !fn && !no_passphrase)
            face::bad_argument("kivo_encrypt: a passphrase message needs a callback or KIVO_NO_PASSPHRASE");
        name = name_or_dash(name);
        std::span<const uint8_t> plain = input(msg, len, name);

        // Each scheme's size is checked before the copy is made (and again
        // by its step): a message too large to read back is refused without
        // being held twice.
        encrypted_message_text text;
        if (!to) {
            check_encrypted_message(sizeof(sym_header), symmetric_ident, plain.size(), binary, name);
            text = encrypt_with_passphrase(plaintext_copy(plain), name, no_passphrase ? 0 : passphrase_rounds,
                                           passphrase_source{fn, ctx}, binary);
        } else {
            const seckey& sender = from->key.get();
            const pubkey& recipient = to->entry.key;
            const char* sender_ident = from->ident.c_str();
            if (flags & KIVO_STATIC) {
                check_encrypted_message(sizeof(static_header), sender_ident, plain.size(), binary, name);
                text = encrypt_static(plaintext_copy(plain), name, sender, sender_ident, recipient, binary);
            } else {
                check_encrypted_message(sizeof(ephemeral_header), sender_ident, plain.size(), binary, name);
                text = encrypt_ephemeral(plaintext_copy(plain), name, sender, sender_ident, recipient, binary);
            }
        }
        auto pieces = text.pieces();
        face::give(out, face::made(std::span<const std::span<const uint8_t>>(pieces), secrecy::none));
    });
}

// The order of reports: the arguments that every kind needs, the input's
// size, the container's syntax, a sender named of a message that
// authenticates none, the keys that its kind needs, the other party's
// keyring entry, then the opening itself.
extern "C" kivo_status kivo_decrypt(const kivo_seckey* sk, const kivo_pubkey* peer, const kivo_keyring* ring,
                                    const char* sender, kivo_passphrase_fn fn, void* ctx, const uint8_t* enc,
                                    size_t len, const char* name, kivo_buf* plain, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!plain)
            face::bad_argument("kivo_decrypt: plain is needed");
        name = name_or_dash(name);
        // The ciphertext is copied into a secret buffer of the message's
        // own, where it is opened: the plaintext lives nowhere else, and is
        // wiped with it on every failing path.
        encrypted_message msg = read_encrypted_message(input(enc, len, name), name);
        check_sender_named(msg, peer != nullptr, sender, name);
        const container_kind kind = kind_of_message(msg, name).kind;

        if (needs_secret_key(kind) && !sk)
            face::bad_argument("kivo_decrypt: the message needs the reader's secret key");
        if (needs_secret_key(kind) && sk->sealed)
            face::bad_argument("kivo_decrypt: the reader's secret key is sealed");
        if (needs_other_party(kind) && !peer && !ring)
            face::bad_argument("kivo_decrypt: the message needs the other party's key or a keyring");
        if (kind == container_kind::passphrase && !fn) {
            sym_header h;
            std::memcpy(&h, msg.header.data(), sizeof h);
            if (load_be32(h.kdfrounds) != 0)
                face::bad_argument("kivo_decrypt: a passphrase message needs a callback");
        }

        switch (kind) {
        case container_kind::passphrase:
            open_with_passphrase(msg, passphrase_source{fn, ctx});
            break;
        case container_kind::ephemeral:
        case container_kind::static_key: {
            const pubkey& other =
                peer ? peer->entry.key : find_in_keyring(ring, other_party_ident(msg, sender));
            if (kind == container_kind::ephemeral)
                open_ephemeral(msg, other, sk->key.get());
            else
                open_static(msg, other, sk->key.get());
            break;
        }
        case container_kind::anonymous:
            open_anonymous(msg, sk->key.get());
            break;
        }
        // The message's own buffer holds exactly the plaintext: it is
        // handed over as it is, never copied.
        face::give(plain, std::move(msg.storage));
    });
}
