// Verification in memory: the steps that -V, kivo_verify and
// kivo_verify_signed take once their inputs are read.
#pragma once

#include <cstdint>
#include <span>

#include "base/identity.hpp"
#include "keys/keyring.hpp"
#include "keys/records.hpp"

namespace kivo {

// Reads the text of a detached signature file (an armored block holding a
// sig record; its label is not looked at) into `out` and the identity it
// carries into `ident`; `name` names the file in the reports. The text ends
// at its first zero byte within `text`.
void parse_signature(std::span<const uint8_t> text, const char* name, sig& out, identity& ident);

// The identity whose keyring entry is the key: the signer named by the
// verifier when there is one, else the one the signature carries. The
// identity a signature carries is only a name that its maker wrote: anyone
// can sign "Pay Bob -- Alice" under the name bob. Naming the signer makes
// the signature verify only by that entry, so one by anybody else is the
// wrong key.
const char* wanted_signer(const char* signer, const char* carried);

// The key a signature is checked against: `given` when there is one,
// whatever identity the signature carries; else the entry of `ring` for
// wanted_signer(signer, carried), or "unable to find a pubkey for IDENT".
// Without `given`, `ring` must be there: whoever calls this has made sure
// of it.
const pubkey& choose_key(const pubkey* given, const keyring* ring, const char* signer, const char* carried);

// The last two checks, in their fixed order: the fingerprint first, so that
// a signature by another key is reported as such before any cryptography
// ("verification failed: checked against wrong key"), then the signature
// over every byte of `message` ("signature verification failed").
void check_signature(const sig& signature, std::span<const uint8_t> message, const pubkey& key);

}  // namespace kivo
