// The floor of a binary message: what it costs at the least to hold a file
// whole in memory under one secret box and to write it out. Reads IN whole
// into one buffer, seals it there (or, given "open", opens it there) with
// libsodium's crypto_secretbox under a fixed key and nonce, and writes the
// result to OUT, in pieces of 1 MiB as kivo writes. Nothing else: no keys to
// read, no header, no format. bench_crypt times kivo against it.
//
//   secretbox_floor seal|open IN OUT
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char* what)
{
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "seal") != 0 && std::strcmp(argv[1], "open") != 0)) {
        std::fprintf(stderr, "usage: secretbox_floor seal|open IN OUT\n");
        return 2;
    }
    const bool seal = std::strcmp(argv[1], "seal") == 0;
    if (sodium_init() < 0)
        return fail("sodium_init");
    int in = open(argv[2], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return fail(argv[2]);
    const size_t size = static_cast<size_t>(st.st_size);
    auto* data = static_cast<unsigned char*>(std::malloc(size + crypto_secretbox_MACBYTES));
    if (!data)
        return fail("malloc");
    for (size_t got = 0; got < size;) {
        ssize_t n = read(in, data + got, size - got);
        if (n <= 0)
            return fail(argv[2]);
        got += static_cast<size_t>(n);
    }
    close(in);

    const unsigned char key[crypto_secretbox_KEYBYTES] = {};
    const unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
    size_t out_size;
    if (seal) {
        crypto_secretbox_easy(data, data, size, nonce, key);
        out_size = size + crypto_secretbox_MACBYTES;
    } else {
        if (size < crypto_secretbox_MACBYTES || crypto_secretbox_open_easy(data, data, size, nonce, key) != 0) {
            std::fprintf(stderr, "secretbox_floor: %s does not open\n", argv[2]);
            return 1;
        }
        out_size = size - crypto_secretbox_MACBYTES;
    }

    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        return fail(argv[3]);
    for (size_t put = 0; put < out_size;) {
        size_t piece = out_size - put < (size_t{1} << 20) ? out_size - put : size_t{1} << 20;
        ssize_t n = write(out, data + put, piece);
        if (n <= 0)
            return fail(argv[3]);
        put += static_cast<size_t>(n);
    }
    if (close(out) != 0)
        return fail(argv[3]);
    std::free(data);
    return 0;
}
