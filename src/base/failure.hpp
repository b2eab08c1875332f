// The four ways a run of kivo can fail.
//
// A failure is made where it is found: the point of failure throws a `failure`
// that names its form, its status and its message. The status is given
// there, by the code that knows what went wrong, and never read back from
// the message. Only `main` catches it, prints it in its form
// (cli/report.hpp) and exits with status 1, so every descriptor and secret
// buffer on the way up is released (and wiped) by its destructor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo.h"

namespace kivo {

enum class failure_form {
    plain,        // "kivo: message"
    system,       // "kivo: message: strerror(errno)"
    usage_error,  // "message", then the usage text
    usage,        // the usage text alone
};

struct failure {
    failure_form form;
    kivo_status status;
    std::string message;
    int sys_errno = 0;  // errno of the failing call, for system-error reports; 0 for the others
};

// Plain report, printf-style. The message is made printable as a whole, so
// a path or any other text put in is echoed by the rule below.
[[noreturn]] void fail(kivo_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// System-error report, its message made printable likewise; takes errno as
// it is on entry.
[[noreturn]] void fail_sys(kivo_status status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The report line without the program's name: the message, and for a
// system-error report ": " and the system's text for its error. What the
// command prints after "kivo: ", the same for the usage-error forms' message.
std::string report_line(const failure& f);

// The system's text for an error number, as strerror gives it, made by
// strerror_r into `buffer` (or a text of the C library's own), so that any
// thread may ask.
const char* error_text(int sys_errno, char* buffer, size_t size);

// Text echoed in a report (a path, a line or an identity taken from a
// file): C0 control bytes and DEL become "\xNN", and so do the C1 controls,
// both as the UTF-8 of U+0080 to U+009F (each of its two bytes) and as a
// byte 0x80 to 0x9F that is part of no valid UTF-8 sequence: a hostile file
// or path cannot send escape sequences to the user's terminal, whichever way
// it reads bytes, and every plain report stays one line. Any other valid
// UTF-8, and any other byte, is echoed as it is; so is text that went
// through printable already.
std::string printable(std::string_view text);

}  // namespace kivo
