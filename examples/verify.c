/* Verifies a kivo signature in memory, as `kivo -V` does, with libkivo.
 *
 *   verify PUBKEY MESSAGE SIGFILE   a detached signature of MESSAGE
 *   verify PUBKEY SIGNEDMSG         a signed message; its message goes to
 *                                   standard output
 *
 * Each file is read whole with kivo_file_read and everything else happens in
 * memory. The message printed is the one that was checked: the bytes that
 * kivo_verify_signed points at inside the signed message, not a second read.
 * Exit status: 0 verified, 1 any failure, 2 usage.
 *
 * Build: cc verify.c $(pkg-config --cflags --libs kivo)
 */
#include <stdio.h>

#include <kivo.h>

static int report(const char *what, kivo_error *err)
{
    fprintf(stderr, "verify: %s: %s (%s)\n", what, err->message ? err->message : "no memory for the report",
            kivo_status_name(err->status));
    kivo_error_clear(err);
    return 1;
}

int main(int argc, char **argv)
{
    kivo_error err = {0};
    kivo_buf key_file = {0}, first = {0}, second = {0};
    kivo_pubkey *pk = NULL;
    int status = 1;

    if (argc != 3 && argc != 4) {
        fputs("usage: verify pubkey message sigfile\n"
              "       verify pubkey signedmsg\n", stderr);
        return 2;
    }
    if (kivo_init() != 0) {
        fputs("verify: unable to initialize libsodium\n", stderr);
        return 1;
    }

    if (kivo_file_read(argv[1], &key_file, &err) != KIVO_OK) {
        status = report("reading the key", &err);
        goto done;
    }
    if (kivo_pubkey_parse(key_file.data, key_file.len, argv[1], &pk, &err) != KIVO_OK) {
        status = report("parsing the key", &err);
        goto done;
    }
    if (kivo_file_read(argv[2], &first, &err) != KIVO_OK) {
        status = report("reading the input", &err);
        goto done;
    }

    if (argc == 4) {
        /* Detached: the message and its signature file. */
        if (kivo_file_read(argv[3], &second, &err) != KIVO_OK) {
            status = report("reading the signature", &err);
            goto done;
        }
        if (kivo_verify(pk, NULL, NULL, first.data, first.len, second.data, second.len, argv[3], &err) != KIVO_OK) {
            status = report(argv[2], &err);
            goto done;
        }
        puts("Signature Verified");
    } else {
        /* Embedded: the message is a part of the signed message. */
        size_t off = 0, len = 0;
        if (kivo_verify_signed(pk, NULL, NULL, first.data, first.len, argv[2], &off, &len, &err) != KIVO_OK) {
            status = report(argv[2], &err);
            goto done;
        }
        if (fwrite(first.data + off, 1, len, stdout) != len || fflush(stdout) != 0) {
            perror("verify: standard output");
            goto done;
        }
        fprintf(stderr, "verify: signed by %s\n", kivo_pubkey_ident(pk));
    }
    status = 0;

done:
    kivo_pubkey_free(pk);
    kivo_buf_free(&key_file);
    kivo_buf_free(&first);
    kivo_buf_free(&second);
    return status;
}
