// The calls of the C face that belong to no operation: starting the
// library, its version, and releasing what it hands out.
#include <cstdlib>

#include <sodium.h>

#include "kivo.h"

#ifndef KIVO_VERSION
#error "KIVO_VERSION is defined by the build, from the project's version"
#endif

// libsodium starts once, under its own lock, and says 1 to every later
// call: any number of calls from any number of threads, at once too, find
// it ready.
extern "C" int kivo_init(void)
{
    return sodium_init() < 0 ? -1 : 0;
}

// The same text that `kivo --version` prints after "kivo ": both come from
// the project's version, set once in the build.
extern "C" const char* kivo_version(void)
{
    return KIVO_VERSION;
}

extern "C" void kivo_error_clear(kivo_error* err)
{
    if (!err)
        return;
    std::free(err->message);
    err->status = KIVO_OK;
    err->sys_errno = 0;
    err->message = nullptr;
}

// Every buffer is wiped, whatever it holds: the caller need not tell a
// plaintext or a secret key's text from a signature.
extern "C" void kivo_buf_free(kivo_buf* buf)
{
    if (!buf)
        return;
    if (buf->data && buf->len)
        sodium_memzero(buf->data, buf->len);
    std::free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
}
