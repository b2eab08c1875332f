// Decryption in memory, in the steps that the command and the library
// sequence each in its own order: the container is read (container.hpp),
// a sender asked of a message that authenticates none is refused, the
// other party's key is found, and the message is opened where it lies.
#pragma once

#include "crypt/container.hpp"
#include "keys/passphrase.hpp"
#include "keys/records.hpp"

namespace kivo {

// Whoever names the other party, its key (`peer_given`, as -p) or its
// keyring entry (`sender`, as -i; nullptr: none), means to have it checked.
// A passphrase message or an anonymous one authenticates no sender key
// (anyone with the passphrase, or with the recipient's public key, can make
// one under any identity), so it is refused rather than opened unchecked,
// before any key is read. `name` names the container.
void check_sender_named(const encrypted_message& msg, bool peer_given, const char* sender, const char* name);

// The container's kind, whose tag and header length agree; otherwise
// "invalid encrypted message: NAME".
const container_kind_entry& kind_of_message(const encrypted_message& msg, const char* name);

// Whether a kind is opened with the other party's public key (ephemeral and
// static), and with the reader's own secret key (all but the passphrase
// kind).
bool needs_other_party(container_kind kind);
bool needs_secret_key(container_kind kind);

// The identity whose keyring entry is the other party's key, when no key is
// given. The identity a message carries is only a name that its maker
// wrote; named (`sender`, as -i), the entry is the one the message must
// have been made with, whatever it carries.
const char* other_party_ident(const encrypted_message& msg, const char* sender);

// Opens a message of each kind in place: msg.ciphertext() then holds the
// plaintext. The keys are the reader's own, unlocked, and the other
// party's; the header's fingerprints must name them.
//
// The passphrase kind asks `source` (KIVO_PASSPHRASE_UNLOCK) once its header
// is seen to be of a known key derivation, and not at all for rounds 0.
void open_with_passphrase(encrypted_message& msg, const passphrase_source& source);
void open_ephemeral(encrypted_message& msg, const pubkey& sender, const seckey& recipient);
void open_static(encrypted_message& msg, const pubkey& other, const seckey& own);
void open_anonymous(encrypted_message& msg, const seckey& recipient);

}  // namespace kivo
