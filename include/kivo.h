/* libkivo: kivo's keys, signatures and encrypted messages, in memory.
 *
 * The calls work on bytes the caller holds and return bytes the caller owns;
 * files are read and written only by the two helpers at the end of this
 * header. No call exits, prints, prompts, reads the environment or the home
 * directory, or touches a terminal or a signal; a passphrase arrives through
 * the caller's callback. The manual page kivo(3) gives the whole picture.
 *
 * Rules shared by every call that returns a kivo_status:
 *  - err may be NULL. When given, it is cleared first (an earlier message is
 *    freed, so it must hold a message or be zeroed: kivo_error err = {0};),
 *    and on failure it receives the status, the system's errno for
 *    KIVO_E_SYSTEM, and the report line: what the command prints for the
 *    same failure after "kivo: ", control bytes quoted from an input shown
 *    as \xNN.
 *  - Outputs, the pointer outputs of the parse calls included, are set only
 *    on KIVO_OK; on failure they are left as they were.
 *  - name may be NULL: reports then name "-". A byte pointer may be NULL only
 *    with a length of 0. An input longer than 2^30 bytes is KIVO_E_REFUSED.
 *  - A NULL argument that the call needs, undefined flag bits, or a sealed
 *    secret key where an unlocked one is needed: KIVO_E_ARGUMENT. A defined
 *    flag the call has no use for is ignored.
 *  - A kivo_buf output receives a fresh buffer (an earlier one in the record
 *    is not freed), released with kivo_buf_free, never with free().
 *  - Parsed keys and keyrings are immutable and may be used from any number
 *    of threads at once; kivo_seckey_unlock is the one call that changes an
 *    object, and is made before the key is shared.
 */
#ifndef KIVO_H
#define KIVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calls are the library's exports: the library is built with every
 * other symbol hidden. */
#if defined(__GNUC__) && __GNUC__ >= 4
#pragma GCC visibility push(default)
#endif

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

/* A failure's record. message: the command's report line without "kivo: ",
 * malloc'd (NULL when there was no memory for it). sys_errno: the errno of
 * a KIVO_E_SYSTEM failure, 0 where its report carries no system error, and
 * 0 for every other status. */
typedef struct { kivo_status status; int sys_errno; char *message; } kivo_error;  /* message: the command's report line without "kivo: ", malloc'd */

/* Frees message and zeroes the record; NULL is accepted. */
void kivo_error_clear(kivo_error *err);          /* frees message, zeroes the record */

/* Bytes the library returns: data[0..len), owned by the caller. */
typedef struct { uint8_t *data; size_t len; } kivo_buf;

/* Wipes data[0..len), frees it and zeroes the record; NULL, and a zeroed
 * record, are accepted. */
void kivo_buf_free(kivo_buf *buf);               /* wipes, frees, zeroes the record */

/* Starts the cryptographic library: 0, or -1 when it cannot start (no source
 * of random bytes). Called, and seen to return 0, before any call that takes
 * or returns keys, signatures or messages; calling it again is harmless. */
int kivo_init(void);                             /* 0 or -1; any number of times, from any thread */

/* The version that `kivo --version` prints; a static string. */
const char *kivo_version(void);                  /* "0.2.0" */

/* The status's name, a static string; "KIVO_E_UNKNOWN" for a value that is no kivo_status. */
const char *kivo_status_name(kivo_status s);     /* "KIVO_E_FORMAT" */

/* The callback's purpose: a passphrase that opens a key or a passphrase
 * message, or a new one that seals a key or a message. */
enum { KIVO_PASSPHRASE_UNLOCK = 0, KIVO_PASSPHRASE_NEW = 1 };
/* Fills buf[0..*len) (no line end) and returns 0, or returns non-zero to cancel.
   Called on the calling thread only, at most once per call that needs it. */
/* cap is at least 1024. For KIVO_PASSPHRASE_NEW the callback does any
 * confirming and refuses an empty passphrase itself; a callback that fails
 * keeps its own report in ctx: the call returns KIVO_E_CANCELED. The library
 * wipes buf after use. A *len greater than cap is KIVO_E_ARGUMENT. */
typedef int (*kivo_passphrase_fn)(void *ctx, int purpose, char *buf, size_t cap, size_t *len);

/* Opaque handles. */
typedef struct kivo_pubkey kivo_pubkey;
typedef struct kivo_seckey kivo_seckey;
typedef struct kivo_keyring kivo_keyring;

/* Public keys. */

/* Parses a public key file's text. Reports: KIVO_E_FORMAT ("invalid key: NAME",
 * "invalid b64 encoding: NAME", "no ident found: ...", "invalid header").
 * The text ends at its first zero byte within len. *out is the caller's, to
 * release with kivo_pubkey_free. */
kivo_status kivo_pubkey_parse(const uint8_t *text, size_t len, const char *name, kivo_pubkey **out, kivo_error *err);

/* The identity of the key's "ident:" line (1 to 63 bytes, zero-terminated),
 * owned by pk; NULL for a NULL pk. */
const char *kivo_pubkey_ident(const kivo_pubkey *pk);

/* Copies the key pair's 8-byte fingerprint into fp; nothing for a NULL pk. */
void kivo_pubkey_fingerprint(const kivo_pubkey *pk, uint8_t fp[8]);

/* Frees the key; NULL is accepted. */
void kivo_pubkey_free(kivo_pubkey *pk);

/* Secret keys. */

/* Parses a secret key file's text; the rules and reports of
 * kivo_pubkey_parse, and KIVO_E_FORMAT "unsupported KDF". A key made without
 * a passphrase is opened here (a damaged one: KIVO_E_PASSPHRASE "sym
 * decryption failed"); any other stays sealed until kivo_seckey_unlock. */
kivo_status kivo_seckey_parse(const uint8_t *text, size_t len, const char *name, kivo_seckey **out, kivo_error *err);

/* 1 while the key is sealed (and for a NULL sk), 0 once it is open. */
int kivo_seckey_sealed(const kivo_seckey *sk);   /* 1 until unlocked; 0 for a key made without a passphrase (unlocking it: KIVO_OK, no call) */

/* Opens a sealed key with a passphrase asked of fn (purpose
 * KIVO_PASSPHRASE_UNLOCK), taken as the command takes a typed line: up to
 * its first zero byte, carriage return or newline, at most 1023 bytes.
 * An open key: KIVO_OK without a call. Reports: KIVO_E_ARGUMENT (sk NULL,
 * fn NULL for a sealed key), KIVO_E_CANCELED, KIVO_E_REFUSED ("please
 * provide a password" for an empty one), KIVO_E_PASSPHRASE ("sym decryption
 * failed"), KIVO_E_NOMEM ("bcrypt pbkdf"). On failure the key stays sealed, as it was,
 * and the call may be made again. Not to be made while another thread uses
 * sk. */
kivo_status kivo_seckey_unlock(kivo_seckey *sk, kivo_passphrase_fn fn, void *ctx, kivo_error *err);

/* As kivo_pubkey_ident and kivo_pubkey_fingerprint, for a secret key,
 * sealed or not. */
const char *kivo_seckey_ident(const kivo_seckey *sk);
void kivo_seckey_fingerprint(const kivo_seckey *sk, uint8_t fp[8]);

/* Wipes and frees the key; NULL is accepted. */
void kivo_seckey_free(kivo_seckey *sk);          /* wipes */

/* Keyrings. */

/* Parses a keyring's text whole: public key blocks one after the other,
 * empty lines between them. An empty text is a keyring of no entries.
 * Reports: KIVO_E_FORMAT ("invalid keyring line: ...", "premature
 * pubkeyring EOF", "invalid keyring b64 encoding", "too many keys", "no
 * ident found: ...", "invalid header"), KIVO_E_NOMEM ("realloc keyring"). */
kivo_status kivo_keyring_parse(const uint8_t *text, size_t len, const char *name, kivo_keyring **out, kivo_error *err);

/* The first entry whose identity is ident, compared exactly; NULL if none,
 * or for a NULL ring or ident. */
const kivo_pubkey *kivo_keyring_find(const kivo_keyring *ring, const char *ident);  /* first entry, owned by ring; NULL if none */

/* The number of entries; 0 for a NULL ring. */
size_t kivo_keyring_count(const kivo_keyring *ring);

/* Frees the keyring and the entries kivo_keyring_find returned; NULL is
 * accepted. */
void kivo_keyring_free(kivo_keyring *ring);

/* Operations. */

/* Flags; each call names those it uses. */
enum { KIVO_NO_PASSPHRASE = 1, KIVO_EMBED = 2, KIVO_BINARY = 4, KIVO_STATIC = 8 };

/* Makes a key pair: the public and secret key files' text, as -G -i ident
 * writes them. The new secret key is sealed under a passphrase asked of fn
 * (purpose KIVO_PASSPHRASE_NEW), or, with KIVO_NO_PASSPHRASE, under none
 * (fn unused, may be NULL). Reports, in this order: KIVO_E_ARGUMENT (ident,
 * pubkey_text or seckey_text NULL, undefined flags, fn NULL when needed;
 * then kivo_ident_check's reports), KIVO_E_CANCELED, KIVO_E_REFUSED (a
 * passphrase that cannot seal: "please provide a password", "new passphrase
 * holds a zero byte", "new passphrase holds a carriage return", "new
 * passphrase holds a line feed", "new passphrase is longer than 1023
 * bytes"), KIVO_E_NOMEM. Both outputs are
 * set on KIVO_OK only, the secret key's buffer wiped by kivo_buf_free. */
kivo_status kivo_generate(const char *ident, unsigned flags, kivo_passphrase_fn fn, void *ctx,
                          kivo_buf *pubkey_text, kivo_buf *seckey_text, kivo_error *err);

/* Signs msg[0..len) with an unlocked key; the output carries sk's identity.
 * Reports, in this order: KIVO_E_ARGUMENT (sk or out NULL, sk sealed,
 * undefined flags), KIVO_E_REFUSED (msg over 2^30 bytes; with KIVO_EMBED, a
 * message that would never verify or a signed message too large to read
 * back, the reports naming name), KIVO_E_NOMEM. */
kivo_status kivo_sign(const kivo_seckey *sk, const uint8_t *msg, size_t len, const char *name,
                      unsigned flags, kivo_buf *out, kivo_error *err);            /* flags 0: signature file; KIVO_EMBED: signed message */

/* Verifies the detached signature sig[0..sig_len) of msg[0..msg_len).
 * Reports, in this order: KIVO_E_ARGUMENT (neither pk nor ring), KIVO_E_REFUSED
 * (an input over 2^30 bytes), KIVO_E_FORMAT (the signature file, named
 * sig_name), KIVO_E_NO_KEY ("unable to find a pubkey for IDENT", then
 * "verification failed: checked against wrong key"), KIVO_E_SIGNATURE. */
/* The key is pk when given; else ring's entry for signer when given (as -V -i); else ring's entry for the signature's identity. */
kivo_status kivo_verify(const kivo_pubkey *pk, const kivo_keyring *ring, const char *signer,
                        const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len, const char *sig_name, kivo_error *err);

/* Verifies a signed message, finding its key as kivo_verify does. Reports in
 * kivo_verify's order, the format's being KIVO_E_FORMAT ("invalid signature:
 * NAME", "no ident found: ...", "invalid header"). */
/* On KIVO_OK the verified message is signed_msg[*body_off .. *body_off + *body_len) (either pointer may be NULL): no copy. */
kivo_status kivo_verify_signed(const kivo_pubkey *pk, const kivo_keyring *ring, const char *signer,
                               const uint8_t *signed_msg, size_t len, const char *name,
                               size_t *body_off, size_t *body_len, kivo_error *err);

/* Reads an encrypted message's header, armored or binary, without opening
 * it. Reports: KIVO_E_ARGUMENT (kind or ident NULL), KIVO_E_REFUSED,
 * KIVO_E_FORMAT ("invalid encrypted message: NAME", "no ident found: ...",
 * "invalid header"). */
/* kind: "SP", "CS", "eC" or "eS" (two letters and a zero byte); ident: the identity the container carries. */
kivo_status kivo_inspect(const uint8_t *enc, size_t len, const char *name, char kind[3], char ident[64], kivo_error *err);

/* Encrypts msg[0..len), armored (or binary with KIVO_BINARY). Reports, in
 * this order: KIVO_E_ARGUMENT (out NULL, undefined flags, to without an
 * unlocked from, to NULL without fn or KIVO_NO_PASSPHRASE), KIVO_E_REFUSED
 * (msg over 2^30 bytes, "encrypted message of NAME would be too large to
 * read back[; -b may fit]"), then for the passphrase scheme KIVO_E_CANCELED
 * and KIVO_E_REFUSED (a passphrase that cannot seal, as kivo_generate), and
 * KIVO_E_INTERNAL ("sym encryption failed", "pub encryption failed": to is
 * no usable key), KIVO_E_NOMEM. */
/* to NULL: the passphrase scheme through fn (KIVO_NO_PASSPHRASE: the zero key, as -E -n); else ephemeral-key
   from `from`, or static-key with KIVO_STATIC. KIVO_BINARY: the binary form. */
kivo_status kivo_encrypt(const kivo_seckey *from, const kivo_pubkey *to, kivo_passphrase_fn fn, void *ctx,
                         const uint8_t *msg, size_t len, const char *name, unsigned flags, kivo_buf *out, kivo_error *err);

/* Opens enc[0..len) into *plain, which is set only once the whole message
 * has been authenticated. Reports, in this order: KIVO_E_ARGUMENT (plain
 * NULL), KIVO_E_REFUSED (enc over 2^30 bytes), KIVO_E_FORMAT (the container,
 * named name), KIVO_E_REFUSED (peer or sender given for an "SP" or "eS"
 * message), KIVO_E_ARGUMENT (sk NULL or sealed where the kind needs it, no
 * peer and no ring where it needs one, fn NULL for a message sealed under a
 * passphrase), KIVO_E_NO_KEY ("unable to find a pubkey for IDENT"),
 * KIVO_E_FORMAT ("unsupported KDF"), KIVO_E_CANCELED, KIVO_E_NO_KEY
 * ("fingerprint mismatch"), KIVO_E_PASSPHRASE ("sym decryption failed"),
 * KIVO_E_DECRYPT ("pub decryption failed"), KIVO_E_NOMEM. */
/* The other party's key is peer when given (as -D -p; refused for SP and eS); else ring's entry for sender when given
   (as -D -i NAME, the same refusal); else ring's entry for the container's identity where the kind needs one. A
   static-key message read back by its own sender opens only with peer (or sender) naming the recipient. */
kivo_status kivo_decrypt(const kivo_seckey *sk, const kivo_pubkey *peer, const kivo_keyring *ring, const char *sender,
                         kivo_passphrase_fn fn, void *ctx, const uint8_t *enc, size_t len, const char *name,
                         kivo_buf *plain, kivo_error *err);

/* The identity rules of -G -i (length, white space, control bytes): KIVO_OK or KIVO_E_ARGUMENT with the command's report. */
kivo_status kivo_ident_check(const char *ident, kivo_error *err);

/* Helpers, clearly outside the operations: whole-file read (the command's limits: 2^30 bytes, no directory) and a
   whole-or-nothing write (temporary file, fsync, rename; no symbolic link followed). The library touches no signal,
   so a process killed inside kivo_file_write may leave its temporary file. */
/* path is a file name as it is: "-" names a file called "-". Reports:
 * KIVO_E_ARGUMENT (path or out NULL), KIVO_E_SYSTEM ("can't open PATH for
 * reading: ...", "not a valid file: PATH" with sys_errno 0, "read from PATH:
 * ..."), KIVO_E_REFUSED ("msg too large in PATH"), KIVO_E_NOMEM. */
kivo_status kivo_file_read(const char *path, kivo_buf *out, kivo_error *err);

/* Writes data[0..len) as the file path, a new file with the permission bits
 * mode (0 to 0777, less the umask) that replaces any file of that name; a
 * path whose last component is a symbolic link is refused. Reports: KIVO_E_ARGUMENT (path NULL, mode
 * beyond 0777), KIVO_E_SYSTEM ("can't open PATH for writing: ...", "write
 * to PATH: ..."), KIVO_E_NOMEM. On failure path is as it was, but for a failure to sync
 * its directory once the new file is in place ("write to PATH: ..."). */
kivo_status kivo_file_write(const char *path, const uint8_t *data, size_t len, unsigned mode, kivo_error *err);

#if defined(__GNUC__) && __GNUC__ >= 4
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
