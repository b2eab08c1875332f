// The four ways a run of kivo can fail, and the usage text.
//
// A failure is made where it is found: the point of failure throws a `failure`
// that names its form and message. Only `main` catches it, prints it in its
// form and exits with status 1, so every descriptor and secret buffer on the
// way up is released (and wiped) by its destructor.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

enum class failure_form {
    plain,        // "kivo: message"
    system,       // "kivo: message: strerror(errno)"
    usage_error,  // "message", then the usage text
    usage,        // the usage text alone
};

struct failure {
    failure_form form;
    std::string message;
    int error = 0;  // errno of the failing call, for system-error reports
};

// The fixed usage text, 288 bytes, always naming the program "kivo".
extern const std::string_view usage_text;

// Plain report, printf-style. The message is made printable as a whole, so
// a path or any other text put in is echoed by the rule below.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// System-error report, its message made printable likewise; takes errno as
// it is on entry.
[[noreturn]] void fail_sys(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Usage error when a message is given, plain usage otherwise.
[[noreturn]] void usage(const char* message = nullptr);

// The exact text that `main` writes to standard error for a failure.
std::string failure_text(const failure& f, std::string_view program_name);
// Writes failure_text to standard error (the usage text in one write).
void report(const failure& f, std::string_view program_name);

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
