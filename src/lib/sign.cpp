// The C calls of signing and verification: kivo_sign, kivo_verify and
// kivo_verify_signed, over the steps of sign/.

#include "kivo.h"

#include "base/failure.hpp"
#include "base/heap_buffer.hpp"
#include "base/limits.hpp"
#include "lib/face.hpp"
#include "lib/handles.hpp"
#include "sign/sign.hpp"
#include "sign/signed_message.hpp"
#include "sign/verify.hpp"

using namespace kivo;

namespace {

// Every flag the header defines; any other bit is the caller's mistake.
constexpr unsigned defined_flags = KIVO_NO_PASSPHRASE | KIVO_EMBED | KIVO_BINARY | KIVO_STATIC;

const char* name_or_dash(const char* name)
{
    return name ? name : "-";
}

// An input as the command would read it: at most 2^30 bytes, the limit of
// every file it reads, so that what the library accepts the command reads.
std::span<const uint8_t> input(const uint8_t* data, size_t len, const char* name)
{
    if (len > max_input)
        fail(KIVO_E_REFUSED, "msg too large in %s", name);
    return {data, len};
}

// The key that verification takes, as -V finds it: pk, else the keyring's.
const pubkey& key_for(const kivo_pubkey* pk, const kivo_keyring* ring, const char* signer, const identity& carried)
{
    return choose_key(pk ? &pk->entry.key : nullptr, ring ? &ring->ring : nullptr, signer, carried.c_str());
}

}  // namespace

extern "C" {

kivo_status kivo_sign(const kivo_seckey* sk, const uint8_t* msg, size_t len, const char* name, unsigned flags,
                      kivo_buf* out, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!sk || !out)
            face::bad_argument("kivo_sign: sk and out must not be NULL");
        if (!msg && len != 0)
            face::bad_argument("kivo_sign: msg is NULL with a length other than 0");
        if (flags & ~defined_flags)
            face::bad_argument("kivo_sign: undefined flags");
        if (sk->sealed)
            face::bad_argument("kivo_sign: the secret key is sealed; unlock it first");
        name = name_or_dash(name);
        std::span<const uint8_t> message = input(msg, len, name);
        const char* ident = sk->ident.c_str();
        if (flags & KIVO_EMBED) {
            // Refused before anything is signed, as -S -e refuses it before
            // anyone is asked for a passphrase.
            check_signed_message(message, ident, name);
            signed_message_pieces text(message, ident, sign_bytes(sk->key.get(), message));
            auto pieces = text.pieces();
            face::give(out, face::made(std::span<const std::span<const uint8_t>>(pieces), secrecy::none));
        } else {
            face::give(out, signature_text(sign_bytes(sk->key.get(), message), ident));
        }
    });
}

kivo_status kivo_verify(const kivo_pubkey* pk, const kivo_keyring* ring, const char* signer, const uint8_t* msg,
                        size_t msg_len, const uint8_t* sig_text, size_t sig_len, const char* sig_name,
                        kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!pk && !ring)
            face::bad_argument("kivo_verify: neither pk nor ring is given");
        if ((!msg && msg_len != 0) || (!sig_text && sig_len != 0))
            face::bad_argument("kivo_verify: msg or sig is NULL with a length other than 0");
        sig_name = name_or_dash(sig_name);
        // The order of -V -m: the message, then the signature file, then its key.
        std::span<const uint8_t> message = input(msg, msg_len, "-");
        std::span<const uint8_t> text = input(sig_text, sig_len, sig_name);
        sig signature;
        identity carried;
        parse_signature(text, sig_name, signature, carried);
        check_signature(signature, message, key_for(pk, ring, signer, carried));
    });
}

kivo_status kivo_verify_signed(const kivo_pubkey* pk, const kivo_keyring* ring, const char* signer,
                               const uint8_t* signed_msg, size_t len, const char* name, size_t* body_off,
                               size_t* body_len, kivo_error* err)
{
    return face::guarded(err, [&] {
        if (!pk && !ring)
            face::bad_argument("kivo_verify_signed: neither pk nor ring is given");
        if (!signed_msg && len != 0)
            face::bad_argument("kivo_verify_signed: signed_msg is NULL with a length other than 0");
        name = name_or_dash(name);
        signed_message parsed;
        parse_signed_message(input(signed_msg, len, name), name, parsed);
        check_signature(parsed.signature, parsed.message, key_for(pk, ring, signer, parsed.ident));
        // The message was verified where it lies: its place is handed back.
        if (body_off)
            *body_off = static_cast<size_t>(parsed.message.data() - signed_msg);
        if (body_len)
            *body_len = parsed.message.size();
    });
}

}  // extern "C"
