// The C face's one way of running a call: the C++ inside throws a failure
// where it finds one; here it becomes the status the call returns and, when
// the caller asked for it, the report line in its kivo_error. No exception
// crosses into the caller's C.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kivo.h"
#include "base/failure.hpp"

namespace kivo::face {

// Clears an earlier error record, freeing its message, as every call that
// takes one does first.
inline void clear(kivo_error* err)
{
    if (!err)
        return;
    std::free(err->message);
    err->status = KIVO_OK;
    err->sys_errno = 0;
    err->message = nullptr;
}

// Fills `err` (when given) and returns the status. The message is malloc'd,
// for kivo_error_clear to free; when even that cannot be had, the record
// keeps its status and a NULL message.
inline kivo_status set(kivo_error* err, kivo_status status, int sys_errno, const std::string& line) noexcept
{
    if (err) {
        err->status = status;
        err->sys_errno = sys_errno;
        err->message = static_cast<char*>(std::malloc(line.size() + 1));
        if (err->message)
            std::memcpy(err->message, line.c_str(), line.size() + 1);
    }
    return status;
}

// Runs `body`, which returns nothing and throws a failure where it fails.
template <class Body>
kivo_status guarded(kivo_error* err, Body&& body) noexcept
{
    clear(err);
    try {
        body();
        return KIVO_OK;
    } catch (const failure& f) {
        try {
            return set(err, f.status, f.sys_errno, report_line(f));
        } catch (...) {
            return set(err, f.status, f.sys_errno, {});
        }
    } catch (const std::bad_alloc&) {
        return set(err, KIVO_E_NOMEM, 0, "out of memory");
    } catch (...) {
        return set(err, KIVO_E_INTERNAL, 0, "internal error");
    }
}

// A failure of the call's own arguments: a NULL where something is needed,
// an undefined flag bit.
[[noreturn]] inline void bad_argument(const char* what)
{
    throw failure{failure_form::plain, KIVO_E_ARGUMENT, what, 0};
}

}  // namespace kivo::face
