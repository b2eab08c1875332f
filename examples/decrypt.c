/* Decrypts a kivo encrypted message in memory, as `kivo -D` does, with
 * libkivo, and writes the message whole or not at all.
 *
 *   decrypt [-s SECKEY] [-P PASSFILE] [-p PEER.PUB | -k KEYRING] ENCFILE OUT
 *
 * -s is the recipient's secret key (not needed for a passphrase message),
 * -P a file whose first line is the passphrase, for a sealed secret key or a
 * passphrase message: the program reads neither a terminal nor the
 * environment. The other party's key is -p, checked as the sender, or the
 * entry of the -k keyring under the identity the message carries.
 * Exit status: 0 decrypted, 1 any failure, 2 usage.
 *
 * Build: cc decrypt.c $(pkg-config --cflags --libs kivo)
 */
#include <stdio.h>
#include <string.h>

#include <kivo.h>

/* The callback's context: where its passphrase is, and its own report when
 * it declines, for main to print. */
struct passphrase_source {
    const char *path;
    char report[256];
};

/* The first line of the passphrase file, without its line end. */
static int passphrase_from_file(void *ctx, int purpose, char *buf, size_t cap, size_t *len)
{
    struct passphrase_source *source = ctx;
    kivo_error err = {0};
    kivo_buf file = {0};
    size_t n = 0;

    if (purpose != KIVO_PASSPHRASE_UNLOCK) {
        snprintf(source->report, sizeof source->report, "a new passphrase is not wanted here");
        return 1;
    }
    if (!source->path) {
        snprintf(source->report, sizeof source->report, "a passphrase is needed: give it with -P");
        return 1;
    }
    if (kivo_file_read(source->path, &file, &err) != KIVO_OK) {
        snprintf(source->report, sizeof source->report, "%s", err.message ? err.message : source->path);
        kivo_error_clear(&err);
        return 1;
    }
    while (n < file.len && n < cap && file.data[n] != '\n') {
        buf[n] = (char)file.data[n];
        n++;
    }
    *len = n;
    kivo_buf_free(&file);  /* wiped: it held the passphrase */
    return 0;
}

/* Reads a whole file, or says why it cannot. */
static int read_file(const char *path, kivo_buf *out)
{
    kivo_error err = {0};
    if (kivo_file_read(path, out, &err) == KIVO_OK)
        return 0;
    fprintf(stderr, "decrypt: %s\n", err.message ? err.message : path);
    kivo_error_clear(&err);
    return -1;
}

static int usage(void)
{
    fputs("usage: decrypt [-s seckey] [-P passfile] [-p peer.pub | -k keyring] encfile out\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    const char *seckey_path = NULL, *peer_path = NULL, *keyring_path = NULL;
    struct passphrase_source source = {NULL, ""};
    kivo_error err = {0};
    kivo_buf file = {0}, enc = {0}, plain = {0};
    kivo_seckey *sk = NULL;
    kivo_pubkey *peer = NULL;
    kivo_keyring *ring = NULL;
    char kind[3], ident[64];
    kivo_status st = KIVO_OK;
    int i, status = 1;

    for (i = 1; i + 1 < argc && argv[i][0] == '-' && strlen(argv[i]) == 2; i += 2) {
        switch (argv[i][1]) {
        case 's': seckey_path = argv[i + 1]; break;
        case 'P': source.path = argv[i + 1]; break;
        case 'p': peer_path = argv[i + 1]; break;
        case 'k': keyring_path = argv[i + 1]; break;
        default: return usage();
        }
    }
    if (argc - i != 2 || (peer_path && keyring_path))
        return usage();
    if (kivo_init() != 0) {
        fputs("decrypt: unable to initialize libsodium\n", stderr);
        return 1;
    }

    if (seckey_path) {
        if (read_file(seckey_path, &file) != 0)
            goto done;
        st = kivo_seckey_parse(file.data, file.len, seckey_path, &sk, &err);
        kivo_buf_free(&file);
        /* Unlocked once, here, before the key is used. */
        if (st == KIVO_OK)
            st = kivo_seckey_unlock(sk, passphrase_from_file, &source, &err);
        if (st != KIVO_OK)
            goto failed;
    }
    if (peer_path || keyring_path) {
        const char *path = peer_path ? peer_path : keyring_path;
        if (read_file(path, &file) != 0)
            goto done;
        st = peer_path ? kivo_pubkey_parse(file.data, file.len, path, &peer, &err)
                       : kivo_keyring_parse(file.data, file.len, path, &ring, &err);
        kivo_buf_free(&file);
        if (st != KIVO_OK)
            goto failed;
    }

    if (read_file(argv[i], &enc) != 0)
        goto done;
    st = kivo_inspect(enc.data, enc.len, argv[i], kind, ident, &err);
    if (st != KIVO_OK)
        goto failed;
    fprintf(stderr, "decrypt: %s is a message of kind %s from %s\n", argv[i], kind, ident);
    st = kivo_decrypt(sk, peer, ring, NULL, passphrase_from_file, &source, enc.data, enc.len, argv[i], &plain,
                      &err);
    /* The output is written only now, so a message that does not open
       leaves it as it was. */
    if (st == KIVO_OK)
        st = kivo_file_write(argv[i + 1], plain.data, plain.len, 0600, &err);
    if (st == KIVO_OK)
        status = 0;

failed:
    if (status != 0) {
        if (st == KIVO_E_CANCELED)
            fprintf(stderr, "decrypt: %s\n", source.report);
        else
            fprintf(stderr, "decrypt: %s (%s)\n", err.message ? err.message : "no memory for the report",
                    kivo_status_name(st));
    }
done:
    kivo_error_clear(&err);
    kivo_buf_free(&enc);
    kivo_buf_free(&plain);  /* wiped: it held the message */
    kivo_seckey_free(sk);
    kivo_pubkey_free(peer);
    kivo_keyring_free(ring);
    return status;
}
