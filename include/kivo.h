/* libkivo: kivo's formats and operations, callable from C and C++. */
#ifndef KIVO_H
#define KIVO_H

#ifdef __cplusplus
extern "C" {
#endif

/* What a call came to: KIVO_OK, or the kind of failure, set where the
   failure was found. */
typedef enum {
  KIVO_OK = 0,
  KIVO_E_ARGUMENT,    /* a NULL or contradictory argument, an unknown flag, a sealed key where an unlocked one is needed */
  KIVO_E_FORMAT,      /* malformed: invalid key, signature, signed message, encrypted message, keyring; no ident found */
  KIVO_E_NO_KEY,      /* no keyring entry for the identity; a fingerprint that names another key ("checked against wrong key", "fingerprint mismatch") */
  KIVO_E_SIGNATURE,   /* "signature verification failed" */
  KIVO_E_DECRYPT,     /* a key-based box does not open: altered, or not for this key ("pub decryption failed") */
  KIVO_E_PASSPHRASE,  /* a passphrase does not open a secret key or a passphrase message (or it was altered) */
  KIVO_E_REFUSED,     /* a safety rule: a signed message that would never verify, an output too large to read back, a sender asked of a message that authenticates none, a control byte in an identity, a passphrase that cannot seal */
  KIVO_E_SYSTEM,      /* a system call failed (file helpers only); sys_errno is set */
  KIVO_E_NOMEM,
  KIVO_E_CANCELED,    /* the passphrase callback declined */
  KIVO_E_INTERNAL
} kivo_status;

/* The status's name as it is spelt here, "KIVO_E_FORMAT" for instance;
   "KIVO_E_UNKNOWN" for a value that is none of them. */
const char *kivo_status_name(kivo_status s);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
