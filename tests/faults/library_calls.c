/* Every call of libkivo, made in turn on memory, and then the two file
 * helpers on a scratch directory: the program that tests/faults/test_library.py
 * runs under the fault injector.
 *
 *   library_calls [SCRATCH_DIR]
 *
 * Each call is a step, announced to the injector's trace by a mark
 * ("step NAME") just before it, so that every traced call can be told to
 * belong to one step; the steps of the file helpers are named "file ...".
 * Nothing is printed until the last step is over (after the mark "end"):
 * then one line per step made, "NAME<tab>STATUS<tab>ERRNO<tab>MESSAGE"
 * (MESSAGE "-" for KIVO_OK, "<null>" for a failure that came without one).
 * A step whose status is not the one it has when nothing fails ends the
 * run there: its line, then "stopped", and exit status 3. A step that
 * returned KIVO_OK with the wrong bytes is "MISMATCH", exit status 4. A run
 * that makes every step as expected exits 0. Without SCRATCH_DIR the file
 * helpers' steps are left out.
 *
 * The program reads no environment (HOME is unset by its test), uses no
 * memory of its own from malloc, and touches no file itself. An abort is
 * told on standard error with the stack it came from, so that its test can
 * see whose abort it was.
 */
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kivo.h"

/* The injector's mark: there only when the program runs under it. */
extern void kivo_fault_mark(const char *text) __attribute__((weak));

static void mark(const char *text)
{
    if (kivo_fault_mark)
        kivo_fault_mark(text);
}

/* An abort: the stack it came from, then the abort itself. */
static void on_abort(int signal_number)
{
    void *frames[64];
    int n = backtrace(frames, 64);
    static const char head[] = "aborted:\n";
    if (write(2, head, sizeof head - 1) < 0)
        _exit(127);
    backtrace_symbols_fd(frames, n, 2);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

/* Made before main, where the injector neither counts nor fails a call:
 * the handler, and the first backtrace, which loads what it needs. */
__attribute__((constructor)) static void prepare(void)
{
    void *frames[4];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_abort;
    sigaction(SIGABRT, &action, NULL);
    backtrace(frames, 4);
}

static char report[1 << 16];
static size_t report_used;
static kivo_error err;
static char current[96];

static void say(const char *line)
{
    size_t n = strlen(line);
    if (report_used + n + 1 < sizeof report) {
        memcpy(report + report_used, line, n);
        report_used += n;
        report[report_used++] = '\n';
    }
}

static void begin(const char *name)
{
    char text[128];
    snprintf(current, sizeof current, "%s", name);
    snprintf(text, sizeof text, "step %s", name);
    mark(text);
}

/* Records the step's outcome; 0 when it is not the expected one. */
static int outcome(kivo_status got, kivo_status expected)
{
    char line[1024];
    const char *message = got == KIVO_OK ? "-" : err.message ? err.message : "<null>";
    snprintf(line, sizeof line, "%s\t%s\t%d\t%s", current, kivo_status_name(got), err.sys_errno, message);
    say(line);
    kivo_error_clear(&err);
    return got == expected;
}

static int mismatch = 0;

static int same(const uint8_t *a, size_t a_len, const void *b, size_t b_len)
{
    if (a_len == b_len && (a_len == 0 || memcmp(a, b, a_len) == 0))
        return 1;
    say("MISMATCH");
    mismatch = 1;
    return 0;
}

/* One call that returns a status. */
#define CALL(name, expected, call)            \
    do {                                      \
        begin(name);                          \
        if (!outcome((call), (expected)))     \
            goto stop;                        \
    } while (0)

/* One call that returns nothing, or a value that is checked. */
#define PLAIN(name, call)                     \
    do {                                      \
        begin(name);                          \
        call;                                 \
        outcome(KIVO_OK, KIVO_OK);            \
    } while (0)

#define CHECK(condition)                      \
    do {                                      \
        if (!(condition)) {                   \
            say("MISMATCH");                  \
            mismatch = 1;                     \
            goto stop;                        \
        }                                     \
    } while (0)

struct asker {
    const char *passphrase;
    int decline;
};

static int ask(void *ctx, int purpose, char *buf, size_t cap, size_t *len)
{
    const struct asker *a = ctx;
    size_t n = strlen(a->passphrase);
    (void)purpose;
    if (a->decline || n > cap)
        return 1;
    memcpy(buf, a->passphrase, n);
    *len = n;
    return 0;
}

static const uint8_t message[] = "attack at dawn; the papers are under the third stone\n";
#define MESSAGE_LEN (sizeof message - 1)

/* The schemes and forms of kivo_encrypt, and what kivo_inspect says of each. */
struct scheme {
    const char *name;
    unsigned flags;
    int keys;  /* 0: the passphrase scheme under the zero key; 1: from alice to bob */
    const char *kind;
    const char *ident;  /* the identity inspect finds */
};
static const struct scheme schemes[] = {
    {"zero key, armored", KIVO_NO_PASSPHRASE, 0, "SP", "<symmetric>"},
    {"zero key, binary", KIVO_NO_PASSPHRASE | KIVO_BINARY, 0, "SP", "<symmetric>"},
    {"ephemeral, armored", 0, 1, "eC", "alice"},
    {"ephemeral, binary", KIVO_BINARY, 1, "eC", "alice"},
    {"static, armored", KIVO_STATIC, 1, "CS", "alice"},
    {"static, binary", KIVO_STATIC | KIVO_BINARY, 1, "CS", "alice"},
};
#define SCHEMES (sizeof schemes / sizeof schemes[0])

int main(int argc, char **argv)
{
    const char *scratch = argc > 1 ? argv[1] : NULL;
    struct asker carol_asks = {"carol's long passphrase", 0};
    struct asker wrong = {"not carol's passphrase", 0};
    struct asker declines = {"", 1};
    kivo_buf alice_pub = {0}, alice_sec = {0}, bob_pub = {0}, bob_sec = {0}, carol_pub = {0}, carol_sec = {0};
    kivo_buf unused_pub = {0}, unused_sec = {0};
    kivo_buf sig = {0}, signed_msg = {0}, sealed = {0}, sealed_plain = {0};
    kivo_buf enc[SCHEMES] = {{0}}, plain[SCHEMES] = {{0}}, back = {0};
    kivo_pubkey *alice = NULL, *bob = NULL, *carol = NULL, *junk = NULL;
    kivo_seckey *alice_key = NULL, *bob_key = NULL, *carol_key = NULL;
    kivo_keyring *ring = NULL;
    const kivo_pubkey *found = NULL;
    uint8_t altered[1024];
    uint8_t fp[8];
    char kind[3], ident[64];
    size_t off = 0, len = 0, i;
    char name[64], out_path[4096], missing_path[4096], no_dir_path[4096];
    static const uint8_t first[] = "the first file\n";
    static const uint8_t second[] = "what replaces it, a little longer\n";
    int status = 0;

    mark("start");
    CALL("init", KIVO_OK, kivo_init() == 0 ? KIVO_OK : KIVO_E_INTERNAL);
    PLAIN("version and status names",
          CHECK(strcmp(kivo_version(), "") != 0 && strcmp(kivo_status_name(KIVO_E_FORMAT), "KIVO_E_FORMAT") == 0));
    CALL("ident_check", KIVO_OK, kivo_ident_check("alice", &err));
    CALL("ident_check refused", KIVO_E_ARGUMENT, kivo_ident_check("two words", &err));

    /* Keys without a passphrase, parsed, and a keyring of them. */
    CALL("generate alice", KIVO_OK, kivo_generate("alice", KIVO_NO_PASSPHRASE, NULL, NULL, &alice_pub, &alice_sec, &err));
    CALL("generate bob", KIVO_OK, kivo_generate("bob", KIVO_NO_PASSPHRASE, NULL, NULL, &bob_pub, &bob_sec, &err));
    CALL("generate declined", KIVO_E_CANCELED, kivo_generate("dave", 0, ask, &declines, &unused_pub, &unused_sec, &err));
    CALL("pubkey_parse alice", KIVO_OK, kivo_pubkey_parse(alice_pub.data, alice_pub.len, "alice.pub", &alice, &err));
    CALL("pubkey_parse bob", KIVO_OK, kivo_pubkey_parse(bob_pub.data, bob_pub.len, NULL, &bob, &err));
    CALL("pubkey_parse invalid", KIVO_E_FORMAT, kivo_pubkey_parse(message, MESSAGE_LEN, "msg", &junk, &err));
    CALL("seckey_parse alice", KIVO_OK, kivo_seckey_parse(alice_sec.data, alice_sec.len, "alice.sec", &alice_key, &err));
    CALL("seckey_parse bob", KIVO_OK, kivo_seckey_parse(bob_sec.data, bob_sec.len, "bob.sec", &bob_key, &err));
    CALL("seckey_unlock open key", KIVO_OK, kivo_seckey_unlock(alice_key, NULL, NULL, &err));
    PLAIN("identities and fingerprints",
          CHECK(strcmp(kivo_pubkey_ident(alice), "alice") == 0 && strcmp(kivo_seckey_ident(bob_key), "bob") == 0 &&
                !kivo_seckey_sealed(alice_key));
          kivo_pubkey_fingerprint(alice, fp); kivo_seckey_fingerprint(alice_key, fp));
    /* The keyring's text, in memory of the program's own that is no
     * allocation. */
    {
        static uint8_t text[8192];
        size_t n = 0;
        CHECK(alice_pub.len + bob_pub.len + 1 < sizeof text);
        memcpy(text, alice_pub.data, alice_pub.len);
        n = alice_pub.len;
        text[n++] = '\n';
        memcpy(text + n, bob_pub.data, bob_pub.len);
        n += bob_pub.len;
        CALL("keyring_parse", KIVO_OK, kivo_keyring_parse(text, n, "pubkeyring", &ring, &err));
    }
    PLAIN("keyring_find and count", found = kivo_keyring_find(ring, "bob");
          CHECK(found && kivo_keyring_count(ring) == 2 && !kivo_keyring_find(ring, "carol")));

    /* Signatures, both forms, verified every way. */
    CALL("sign", KIVO_OK, kivo_sign(alice_key, message, MESSAGE_LEN, "msg", 0, &sig, &err));
    CALL("sign embedded", KIVO_OK, kivo_sign(alice_key, message, MESSAGE_LEN, "msg", KIVO_EMBED, &signed_msg, &err));
    CALL("verify with the key", KIVO_OK,
         kivo_verify(alice, NULL, NULL, message, MESSAGE_LEN, sig.data, sig.len, "msg.sig", &err));
    CALL("verify with the keyring", KIVO_OK,
         kivo_verify(NULL, ring, NULL, message, MESSAGE_LEN, sig.data, sig.len, "msg.sig", &err));
    CALL("verify against another key", KIVO_E_NO_KEY,
         kivo_verify(bob, NULL, NULL, message, MESSAGE_LEN, sig.data, sig.len, "msg.sig", &err));
    CHECK(MESSAGE_LEN < sizeof altered);
    memcpy(altered, message, MESSAGE_LEN);
    altered[0] ^= 1;
    CALL("verify altered", KIVO_E_SIGNATURE,
         kivo_verify(alice, NULL, NULL, altered, MESSAGE_LEN, sig.data, sig.len, "msg.sig", &err));
    CALL("verify_signed", KIVO_OK,
         kivo_verify_signed(NULL, ring, "alice", signed_msg.data, signed_msg.len, "msg.sig", &off, &len, &err));
    CHECK(off + len <= signed_msg.len && same(signed_msg.data + off, len, message, MESSAGE_LEN));
    CALL("verify_signed without its key", KIVO_E_NO_KEY,
         kivo_verify_signed(NULL, ring, "carol", signed_msg.data, signed_msg.len, "msg.sig", NULL, NULL, &err));

    /* Every scheme and form: encrypted, inspected, decrypted. */
    for (i = 0; i < SCHEMES; ++i) {
        const struct scheme *s = &schemes[i];
        snprintf(name, sizeof name, "encrypt %s", s->name);
        CALL(name, KIVO_OK, kivo_encrypt(s->keys ? alice_key : NULL, s->keys ? bob : NULL, NULL, NULL, message,
                                         MESSAGE_LEN, "msg", s->flags, &enc[i], &err));
        snprintf(name, sizeof name, "inspect %s", s->name);
        CALL(name, KIVO_OK, kivo_inspect(enc[i].data, enc[i].len, "msg.enc", kind, ident, &err));
        CHECK(strcmp(kind, s->kind) == 0 && strcmp(ident, s->ident) == 0);
        snprintf(name, sizeof name, "decrypt %s", s->name);
        CALL(name, KIVO_OK, kivo_decrypt(s->keys ? bob_key : NULL, s->keys ? alice : NULL, NULL, NULL, NULL, NULL,
                                         enc[i].data, enc[i].len, "msg.enc", &plain[i], &err));
        if (!same(plain[i].data, plain[i].len, message, MESSAGE_LEN))
            goto stop;
    }
    CALL("decrypt by the keyring", KIVO_OK,
         kivo_decrypt(bob_key, NULL, ring, NULL, NULL, NULL, enc[2].data, enc[2].len, "msg.enc", &back, &err));
    PLAIN("buf_free", kivo_buf_free(&back));
    CHECK(enc[3].len < sizeof altered);
    memcpy(altered, enc[3].data, enc[3].len);
    altered[enc[3].len - 1] ^= 1;
    CALL("decrypt altered", KIVO_E_DECRYPT,
         kivo_decrypt(bob_key, alice, NULL, NULL, NULL, NULL, altered, enc[3].len, "msg.enc", &back, &err));
    CALL("inspect invalid", KIVO_E_FORMAT, kivo_inspect(message, MESSAGE_LEN, "msg", kind, ident, &err));

    /* The two file helpers. */
    if (scratch) {
        snprintf(out_path, sizeof out_path, "%s/out", scratch);
        snprintf(missing_path, sizeof missing_path, "%s/missing", scratch);
        snprintf(no_dir_path, sizeof no_dir_path, "%s/no such directory/out", scratch);
        CALL("file write new", KIVO_OK, kivo_file_write(out_path, first, sizeof first - 1, 0600, &err));
        CALL("file read", KIVO_OK, kivo_file_read(out_path, &back, &err));
        if (!same(back.data, back.len, first, sizeof first - 1))
            goto stop;
        PLAIN("file buf_free", kivo_buf_free(&back));
        CALL("file write replacing", KIVO_OK, kivo_file_write(out_path, second, sizeof second - 1, 0644, &err));
        CALL("file read replaced", KIVO_OK, kivo_file_read(out_path, &back, &err));
        if (!same(back.data, back.len, second, sizeof second - 1))
            goto stop;
        PLAIN("file buf_free replaced", kivo_buf_free(&back));
        CALL("file read missing", KIVO_E_SYSTEM, kivo_file_read(missing_path, &back, &err));
        CALL("file write without a directory", KIVO_E_SYSTEM, kivo_file_write(no_dir_path, first, 1, 0600, &err));
    }

    /* A key and a message under a passphrase: the key derivations last,
     * since every fault point before them runs without them. */
    CALL("generate under a passphrase", KIVO_OK,
         kivo_generate("carol", 0, ask, &carol_asks, &carol_pub, &carol_sec, &err));
    CALL("pubkey_parse carol", KIVO_OK, kivo_pubkey_parse(carol_pub.data, carol_pub.len, "carol.pub", &carol, &err));
    CALL("seckey_parse sealed", KIVO_OK, kivo_seckey_parse(carol_sec.data, carol_sec.len, "carol.sec", &carol_key, &err));
    CHECK(kivo_seckey_sealed(carol_key));
    CALL("sign sealed", KIVO_E_ARGUMENT, kivo_sign(carol_key, message, MESSAGE_LEN, "msg", 0, &back, &err));
    CALL("seckey_unlock wrong", KIVO_E_PASSPHRASE, kivo_seckey_unlock(carol_key, ask, &wrong, &err));
    CALL("seckey_unlock", KIVO_OK, kivo_seckey_unlock(carol_key, ask, &carol_asks, &err));
    CHECK(!kivo_seckey_sealed(carol_key));
    CALL("encrypt under a passphrase", KIVO_OK,
         kivo_encrypt(NULL, NULL, ask, &carol_asks, message, MESSAGE_LEN, "msg", 0, &sealed, &err));
    CALL("decrypt under a passphrase", KIVO_OK,
         kivo_decrypt(NULL, NULL, NULL, NULL, ask, &carol_asks, sealed.data, sealed.len, "msg.enc", &sealed_plain,
                      &err));
    if (!same(sealed_plain.data, sealed_plain.len, message, MESSAGE_LEN))
        goto stop;
    CALL("decrypt under a wrong passphrase", KIVO_E_PASSPHRASE,
         kivo_decrypt(NULL, NULL, NULL, NULL, ask, &wrong, sealed.data, sealed.len, "msg.enc", &back, &err));

    /* Everything released. */
    begin("release");
    kivo_buf_free(&alice_pub);
    kivo_buf_free(&alice_sec);
    kivo_buf_free(&bob_pub);
    kivo_buf_free(&bob_sec);
    kivo_buf_free(&carol_pub);
    kivo_buf_free(&carol_sec);
    kivo_buf_free(&sig);
    kivo_buf_free(&signed_msg);
    kivo_buf_free(&sealed);
    kivo_buf_free(&sealed_plain);
    for (i = 0; i < SCHEMES; ++i) {
        kivo_buf_free(&enc[i]);
        kivo_buf_free(&plain[i]);
    }
    kivo_pubkey_free(alice);
    kivo_pubkey_free(bob);
    kivo_pubkey_free(carol);
    kivo_seckey_free(alice_key);
    kivo_seckey_free(bob_key);
    kivo_seckey_free(carol_key);
    kivo_keyring_free(ring);
    kivo_error_clear(&err);
    kivo_error_clear(NULL);
    outcome(KIVO_OK, KIVO_OK);
    mark("end");
    fwrite(report, 1, report_used, stdout);
    return mismatch ? 4 : 0;

stop:
    mark("end");
    if (!mismatch)
        say("stopped");
    fwrite(report, 1, report_used, stdout);
    status = mismatch ? 4 : 3;
    return status;
}
