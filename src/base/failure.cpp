#include "base/failure.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kivo {

const std::string_view usage_text =
    "usage:\tkivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    "\tkivo -D [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -E [-1b] [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -S [-e] [-x sigfile] -s seckey -m message\n"
    "\tkivo -V [-eq] [-x sigfile] -p pubkey -m message\n";

namespace {

std::string vformat(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void write_stderr(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;  // nowhere left to report to
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    throw failure{failure_form::plain, std::move(message), 0};
}

void fail_sys(const char* format, ...)
{
    int error = errno;
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    throw failure{failure_form::system, std::move(message), error};
}

void usage(const char* message)
{
    if (message)
        throw failure{failure_form::usage_error, message, 0};
    throw failure{failure_form::usage, {}, 0};
}

std::string failure_text(const failure& f, std::string_view program_name)
{
    std::string text;
    switch (f.form) {
    case failure_form::plain:
        text.append(program_name).append(": ").append(f.message).append("\n");
        break;
    case failure_form::system:
        text.append(program_name).append(": ").append(f.message).append(": ");
        text.append(std::strerror(f.error)).append("\n");
        break;
    case failure_form::usage_error:
        text.append(f.message).append("\n").append(usage_text);
        break;
    case failure_form::usage:
        text.append(usage_text);
        break;
    }
    return text;
}

void report(const failure& f, std::string_view program_name)
{
    if (f.form == failure_form::usage_error) {
        write_stderr(f.message + "\n");
        write_stderr(usage_text);
    } else {
        write_stderr(failure_text(f, program_name));
    }
}

std::string printable(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace kivo
