#include "host/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

// The sanitizers' leak checker stops the process and reads its memory from a
// tracer, which a non-dumpable process refuses.
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_SANITIZED 1
#endif
#endif

namespace kivo {

void keep_out_of_core_dumps()
{
    // Both limits: nothing later in the run can raise them again. Failures
    // change nothing and are not errors: the secret buffers are also kept
    // out of dumps one by one.
    struct rlimit none {};
    (void)::setrlimit(RLIMIT_CORE, &none);
#ifndef KIVO_SANITIZED
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace kivo
