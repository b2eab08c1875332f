// The C calls of keys: public and secret keys and keyrings parsed from
// memory, a secret key unlocked through the caller's callback, a key pair
// made in memory, and the identity rules of a new one.
#include <cstring>
#include <memory>

#include "kivo.h"
#include "base/failure.hpp"
#include "base/heap_buffer.hpp"
#include "base/limits.hpp"
#include "keys/keygen.hpp"
#include "keys/keyring.hpp"
#include "keys/passphrase.hpp"
#include "keys/protect.hpp"
#include "lib/face.hpp"
#include "lib/handles.hpp"

using namespace kivo;

namespace {

// Every flag the header defines; any other bit is the caller's mistake.
constexpr unsigned defined_flags = KIVO_NO_PASSPHRASE | KIVO_EMBED | KIVO_BINARY | KIVO_STATIC;

// The rounds of bcrypt_pbkdf that -G uses for a new passphrase.
constexpr uint32_t new_key_rounds = 42;

const char* name_or_dash(const char* name)
{
    return name ? name : "-";
}

// The text of a parse call, after its own checks of out: NULL only with a
// length of 0, and at most 2^30 bytes, the most the command reads of a
// file, so that what the library takes the command takes too.
std::span<const uint8_t> text_input(const char* call, const uint8_t* text, size_t len, const char* name)
{
    if (!text && len != 0)
        face::bad_argument(call);
    if (len > max_input)
        fail(KIVO_E_REFUSED, "msg too large in %s", name);
    return {text, len};
}

}  // namespace

extern "C" {

kivo_status kivo_pubkey_parse(const uint8_t* text, size_t len, const char* name, kivo_pubkey** out,
                              kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!out)
            face::bad_argument("kivo_pubkey_parse: out must not be NULL");
        name = name_or_dash(name);
        auto bytes = text_input("kivo_pubkey_parse: text is NULL with a length other than 0", text, len, name);
        auto pk = std::make_unique<kivo_pubkey>();
        parse_public_key(bytes, name, pk->entry);
        *out = pk.release();
    });
}

const char* kivo_pubkey_ident(const kivo_pubkey* pk)
{
    return pk ? pk->entry.ident.c_str() : nullptr;
}

void kivo_pubkey_fingerprint(const kivo_pubkey* pk, uint8_t fp[8])
{
    if (pk && fp)
        std::memcpy(fp, pk->entry.key.fingerprint.data(), pk->entry.key.fingerprint.size());
}

void kivo_pubkey_free(kivo_pubkey* pk)
{
    delete pk;
}

kivo_status kivo_seckey_parse(const uint8_t* text, size_t len, const char* name, kivo_seckey** out,
                              kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!out)
            face::bad_argument("kivo_seckey_parse: out must not be NULL");
        name = name_or_dash(name);
        auto bytes = text_input("kivo_seckey_parse: text is NULL with a length other than 0", text, len, name);
        // The record is decoded straight into the handle's locked memory,
        // which wipes it on every way out.
        auto sk = std::make_unique<kivo_seckey>();
        parse_secret_key(bytes, name, sk->key.get(), sk->ident);
        // A key made without a passphrase opens under the zero key, asking
        // nobody: it is open from the start.
        if (!sealed(sk->key.get())) {
            open_secret_key(sk->key.get(), passphrase_source{});
            sk->sealed = false;
        }
        *out = sk.release();
    });
}

int kivo_seckey_sealed(const kivo_seckey* sk)
{
    return !sk || sk->sealed ? 1 : 0;
}

kivo_status kivo_seckey_unlock(kivo_seckey* sk, kivo_passphrase_fn fn, void* ctx, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!sk)
            face::bad_argument("kivo_seckey_unlock: sk must not be NULL");
        if (!sk->sealed)
            return;  // open already: nobody is asked
        if (!fn)
            face::bad_argument("kivo_seckey_unlock: fn must not be NULL for a sealed key");
        // A failure leaves the sealed halves as they were, so the call may
        // be made again.
        open_secret_key(sk->key.get(), passphrase_source{fn, ctx});
        sk->sealed = false;
    });
}

const char* kivo_seckey_ident(const kivo_seckey* sk)
{
    return sk ? sk->ident.c_str() : nullptr;
}

void kivo_seckey_fingerprint(const kivo_seckey* sk, uint8_t fp[8])
{
    if (sk && fp)
        std::memcpy(fp, sk->key->fingerprint.data(), sk->key->fingerprint.size());
}

void kivo_seckey_free(kivo_seckey* sk)
{
    delete sk;  // the record's memory is wiped as it goes
}

kivo_status kivo_keyring_parse(const uint8_t* text, size_t len, const char* name, kivo_keyring** out,
                               kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!out)
            face::bad_argument("kivo_keyring_parse: out must not be NULL");
        name = name_or_dash(name);
        auto bytes = text_input("kivo_keyring_parse: text is NULL with a length other than 0", text, len, name);
        auto ring = std::make_unique<kivo_keyring>(kivo_keyring{keyring(bytes, name)});
        *out = ring.release();
    });
}

const kivo_pubkey* kivo_keyring_find(const kivo_keyring* ring, const char* ident)
{
    if (!ring || !ident)
        return nullptr;
    // An entry is a kivo_pubkey where it lies (handles.hpp).
    return reinterpret_cast<const kivo_pubkey*>(ring->ring.find(ident));
}

size_t kivo_keyring_count(const kivo_keyring* ring)
{
    return ring ? ring->ring.size() : 0;
}

void kivo_keyring_free(kivo_keyring* ring)
{
    delete ring;
}

kivo_status kivo_generate(const char* ident, unsigned flags, kivo_passphrase_fn fn, void* ctx, kivo_buf* pubkey_text,
                          kivo_buf* seckey_text, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!ident || !pubkey_text || !seckey_text)
            face::bad_argument("kivo_generate: ident, pubkey_text and seckey_text must not be NULL");
        if (flags & ~defined_flags)
            face::bad_argument("kivo_generate: undefined flags");
        const bool no_passphrase = flags & KIVO_NO_PASSPHRASE;
        if (!no_passphrase && !fn)
            face::bad_argument("kivo_generate: fn must not be NULL without KIVO_NO_PASSPHRASE");
        check_ident(ident);
        // Both texts are made before either is given: outputs only on success.
        key_pair_text pair =
            generate_key_pair(ident, no_passphrase ? 0 : new_key_rounds, passphrase_source{fn, ctx});
        face::give(pubkey_text, std::move(pair.pubkey_text));
        face::give(seckey_text, std::move(pair.seckey_text));
    });
}

kivo_status kivo_ident_check(const char* ident, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!ident)
            face::bad_argument("kivo_ident_check: ident must not be NULL");
        check_ident(ident);
    });
}

}  // extern "C"
