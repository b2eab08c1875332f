// What the C face's opaque handles hold. Each is made whole by its parse call
// and immutable afterwards (a secret key once more, when it is unlocked
// before it is shared), so any number of threads may use one at once.
#pragma once

#include "kivo.h"
#include "base/identity.hpp"
#include "base/locked.hpp"
#include "keys/keyring.hpp"
#include "keys/records.hpp"

// A public key: its identity and its record, laid out as one keyring entry,
// so that an entry of a parsed keyring is handed out as a kivo_pubkey where
// it lies (the entry is this struct's only member: the two addresses are the
// same, and the struct adds nothing).
struct kivo_pubkey {
    kivo::keyring_entry entry;
};
static_assert(sizeof(kivo_pubkey) == sizeof(kivo::keyring_entry));

// A secret key: the record as read, its private halves still sealed until
// kivo_seckey_unlock opens them in place. The record lives in locked memory
// and is wiped when the handle goes.
struct kivo_seckey {
    kivo::locked<kivo::seckey> key;
    kivo::identity ident;
    bool sealed = true;
};

// A keyring: its entries, parsed whole. kivo_keyring_find hands out an entry
// where it lies, as a kivo_pubkey.
struct kivo_keyring {
    kivo::keyring ring;
};
