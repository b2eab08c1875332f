// The C face's one way of running a call: the C++ inside throws a failure
// where it finds one; here it becomes the status the call returns and, when
// the caller asked for it, the report line in its kivo_error. No exception
// crosses into the caller's C.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string>

#include "kivo.h"
#include "base/failure.hpp"
#include "base/heap_buffer.hpp"

namespace kivo::face {

// Clears an earlier error record, freeing its message, as every call that
// takes one does first.
inline void clear(kivo_error* err) { kivo_error_clear(err); }

// Fills `err` (when given) and returns the status. The message is malloc'd,
// for kivo_error_clear to free; when even that cannot be had, or `line` is
// NULL (the report line itself could not be made), the record keeps its
// status and a NULL message.
inline kivo_status set(kivo_error* err, kivo_status status, int sys_errno, const char* line) noexcept
{
    if (err) {
        err->status = status;
        err->sys_errno = sys_errno;
        const size_t size = line ? std::strlen(line) + 1 : 0;
        err->message = line ? static_cast<char*>(std::malloc(size)) : nullptr;
        if (err->message)
            std::memcpy(err->message, line, size);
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
            const std::string line = report_line(f);
            return set(err, f.status, f.sys_errno, line.c_str());
        } catch (...) {
            return set(err, f.status, f.sys_errno, nullptr);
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

// Handing bytes out as a kivo_buf, which kivo_buf_free wipes and frees
// (free(), so the memory must come from malloc).
//
// Outputs are set only on KIVO_OK, so a call first makes every buffer it
// returns (the steps that can fail), then gives them out as its last step:
// giving a made buffer cannot fail. A call with two outputs makes both
// before it gives either.

// Makes a malloc'd buffer holding `pieces` one after the other, in order
// (a writer's list of pieces, or one span), and one zero byte after them:
// never a NULL data pointer, even for no bytes. `kind` says whether it
// holds a secret or a plaintext, so that a failure after it was made wipes
// it. Throws bad_alloc (KIVO_E_NOMEM) when there is no memory for it.
inline heap_buffer made(std::span<const std::span<const uint8_t>> pieces, secrecy kind)
{
    size_t size = 0;
    for (auto piece : pieces)
        size += piece.size();
    auto* data = static_cast<uint8_t*>(std::malloc(size + 1));
    if (!data)
        throw std::bad_alloc();
    heap_buffer buf(data, size, kind);
    size_t at = 0;
    for (auto piece : pieces) {
        if (!piece.empty())
            std::memcpy(data + at, piece.data(), piece.size());
        at += piece.size();
    }
    data[size] = 0;
    return buf;
}

inline heap_buffer made(std::initializer_list<std::span<const uint8_t>> pieces, secrecy kind)
{
    return made(std::span<const std::span<const uint8_t>>(pieces.begin(), pieces.size()), kind);
}

// Gives a made buffer (malloc'd, as every heap_buffer is) to the caller:
// `out` receives its bytes and `buf` lets go of them unwiped, since they
// are the caller's now. An earlier buffer in `out` is not freed.
inline void give(kivo_buf* out, heap_buffer&& buf) noexcept
{
    const size_t size = buf.size();
    out->data = buf.release();
    out->len = size;
}

// Copies `bytes` into a fresh buffer and gives it out: for a single output
// whose copy is the call's last step that can fail.
inline void give(kivo_buf* out, std::span<const uint8_t> bytes, secrecy kind)
{
    give(out, made({bytes}, kind));
}

}  // namespace kivo::face
