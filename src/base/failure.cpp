#include "base/failure.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kivo {

namespace {

// The format is checked at the callers, fail and fail_sys, whose own format
// attributes pass it on here.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args)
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

}  // namespace

// Every message is made printable here, where it is made, so that a path
// from the command line or the environment (or anything else a caller puts
// in) cannot send controls to the terminal, whichever report carries it.
// Text already made printable, an identity or a line from a file, comes out
// as it went in: the escapes are plain characters, and what printable keeps
// it keeps again.
void fail(kivo_status status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    throw failure{failure_form::plain, status, printable(message), 0};
}

void fail_sys(kivo_status status, const char* format, ...)
{
    int error = errno;
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    throw failure{failure_form::system, status, printable(message), error};
}

namespace {

// The GNU strerror_r returns its text, which need not be in the buffer; the
// POSIX one fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

const char* error_text(int sys_errno, char* buffer, size_t size)
{
    buffer[0] = '\0';
    return strerror_result(strerror_r(sys_errno, buffer, size), buffer);
}

std::string report_line(const failure& f)
{
    if (f.form != failure_form::system)
        return f.message;
    char buffer[256];
    return f.message + ": " + error_text(f.sys_errno, buffer, sizeof buffer);
}

namespace {

// The well-formed sequences of two to four bytes, by their lead byte: their
// length and the range of their second byte, which rules out overlong
// forms, surrogates and anything past U+10FFFF. Every later byte is 80..BF.
struct utf8_lead {
    unsigned char first, last;  // lead bytes
    size_t length;
    unsigned char low, high;    // second byte
};
constexpr utf8_lead utf8_leads[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The length of the valid UTF-8 sequence of two to four bytes at the start
// of `text`, or 0.
size_t utf8_sequence(std::string_view text)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (const utf8_lead& lead : utf8_leads) {
        if (byte(0) < lead.first || byte(0) > lead.last)
            continue;
        const size_t n = lead.length;
        if (text.size() < n || byte(1) < lead.low || byte(1) > lead.high)
            return 0;
        for (size_t i = 2; i < n; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xbf)
                return 0;
        return n;
    }
    return 0;
}

void escape(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

}  // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = utf8_sequence(text.substr(i));
        if (n == 0) {
            // A byte of no valid sequence: a terminal that reads bytes
            // rather than UTF-8 takes 0x80 to 0x9F as C1 controls.
            if (c <= 0x9f)
                escape(out, c);
            else
                out += static_cast<char>(c);
            ++i;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(out, c);  // U+0080 to U+009F, the C1 controls in UTF-8
            escape(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace kivo
