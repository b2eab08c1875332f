/*
 * Parses a detached signature, picks the key to hold it against, then checks the pair; the
 * identity parsed first matters to the choice only when neither a key nor a signer is given.
 */
#include "sign/verify.hpp"

#include <sodium.h>

#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "keys/armor.hpp"

namespace kivo {

void parse_signature(std::span<const uint8_t> text, const char* name, sig& out, identity& ident)
{
    parse_armored_block(text, name, bytes_of(out), ident);
}

const char* wanted_signer(const char* signer, const char* carried)
{
    return signer ? signer : carried;
}

const pubkey& choose_key(const pubkey* given, const keyring* ring, const char* signer, const char* carried)
{
    // Returned by reference, not copied, so the caller's key must outlive its use; `ring` may be
    // null here.
    if (given)
        return *given;
    return ring->require(wanted_signer(signer, carried)).key;
}

void check_signature(const sig& signature, std::span<const uint8_t> message, const pubkey& key)
{
    if (signature.fingerprint != key.fingerprint)
        fail(KIVO_E_NO_KEY, "verification failed: checked against wrong key");
    // libsodium returns 0 only for a valid signature.
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.sigkey.data()) != 0)
        fail(KIVO_E_SIGNATURE, "signature verification failed");
}

}  // namespace kivo
