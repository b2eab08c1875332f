/*
 * Builds a signature record over a message in memory and, as a separate step, renders such a
 * record as armored text.
 */
#include "sign/sign.hpp"

#include <sodium.h>

#include "keys/armor.hpp"

namespace kivo {

sig sign_bytes(const seckey& key, std::span<const uint8_t> message)
{
    sig signature;
    set_tag(signature.sigalg, "Ed");
    signature.fingerprint = key.fingerprint;
    // The null skips the length output, since a detached signature has a fixed size.
    crypto_sign_detached(signature.signature.data(), nullptr, message.data(), message.size(), key.sigkey.data());
    return signature;
}

heap_buffer signature_text(const sig& signature, const char* ident)
{
    return armored_block_text("SIGNATURE", bytes_of(signature), ident, secrecy::none);
}

}  // namespace kivo
