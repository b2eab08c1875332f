// Encryption in memory, one step per scheme. Each takes the whole message
// (the plaintext, in a secret buffer that it encrypts in place) and returns
// the container's text in its pieces; keys and passphrases come from the
// caller, who has read, found and unlocked them in its own order.
#pragma once

#include <cstdint>

#include "base/heap_buffer.hpp"
#include "crypt/container.hpp"
#include "keys/passphrase.hpp"
#include "keys/records.hpp"

namespace kivo {

// What a passphrase message carries where a public-key message names its
// sender.
inline constexpr const char* symmetric_ident = "<symmetric>";

// Bcrypt rounds of a passphrase message's key; 0: made without a
// passphrase, under the zero key, nobody asked.
inline constexpr uint32_t passphrase_rounds = 42;

// Every step first refuses a container too large to read back
// (check_encrypted_message, `name` naming the message), before anybody is
// asked for anything.

// The passphrase scheme: a secret box under the key derived from a new
// passphrase asked of `source` (KIVO_PASSPHRASE_NEW), or with rounds 0 under
// the zero key.
encrypted_message_text encrypt_with_passphrase(heap_buffer message, const char* name, uint32_t rounds,
                                               const passphrase_source& source, bool binary);

// The static-key scheme: one box between the sender's unlocked key pair and
// the recipient's public key, which either party can open. The container
// carries `sender_ident`.
encrypted_message_text encrypt_static(heap_buffer message, const char* name, const seckey& sender,
                                      const char* sender_ident, const pubkey& recipient, bool binary);

// The ephemeral-key scheme: the message boxed from a fresh key pair to the
// recipient, its public half boxed from the sender's long-term key.
encrypted_message_text encrypt_ephemeral(heap_buffer message, const char* name, const seckey& sender,
                                         const char* sender_ident, const pubkey& recipient, bool binary);

}  // namespace kivo
