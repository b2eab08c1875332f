#include "base/text.hpp"

#include <cstring>

#include "base/failure.hpp"

namespace kivo {

namespace {
bool white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool control(char c)
{
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
}

// The bytes of the ident line from `from` (just after "ident:") up to `stop`
// (the line end after the identity, or the end of text), with the identity
// starting at `start`.
bool line_is_clean(std::string_view text, size_t from, size_t start, size_t stop)
{
    for (size_t i = from; i < stop; ++i) {
        char c = text[i];
        if (!control(c))
            continue;
        if (c == '\n' && i < start)
            continue;  // ends a blank line that the scan skipped
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        return false;
    }
    return true;
}
}  // namespace

bool scan_ident(std::string_view text, identity& ident)
{
    constexpr std::string_view prefix = "ident:";
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    size_t i = prefix.size();
    while (i < text.size() && text[i] != '\0' && white(text[i]))
        ++i;
    const size_t start = i;
    size_t n = 0;  // the bytes of the identity kept, from `start`
    while (i < text.size() && text[i] != '\0' && !white(text[i])) {
        if (n < identity::max_length)
            ++n;
        ++i;
    }
    if (n == 0)
        return false;
    while (i < text.size() && text[i] != '\0' && text[i] != '\n')
        ++i;
    if (!line_is_clean(text, prefix.size(), start, i))
        return false;
    ident.assign(text.substr(start, n));
    return true;
}

ident_line split_ident_line(std::string_view text, identity& ident, std::string_view& body)
{
    if (!scan_ident(text, ident))
        return ident_line::no_ident;
    // The line starts with "ident:", so its line end is the first one.
    size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos)
        return ident_line::no_line_end;
    body = text.substr(line_end + 1);
    return ident_line::read;
}

std::string_view read_ident_line(std::string_view text, identity& ident)
{
    std::string_view body;
    switch (split_ident_line(text, ident, body)) {
    case ident_line::read: break;
    case ident_line::no_ident: fail(KIVO_E_FORMAT, "no ident found: %s", echo_line(text).c_str());
    case ident_line::no_line_end: fail(KIVO_E_FORMAT, "invalid header");
    }
    return body;
}

bool ident_is_clean(std::string_view ident)
{
    for (char c : ident)
        if (control(c))
            return false;
    return true;
}

size_t find_text(std::string_view text, std::string_view needle, size_t from)
{
    if (from > text.size() || needle.size() > text.size() - from)
        return std::string_view::npos;
    // An empty text may have no address at all (a caller's NULL with length
    // 0), which memmem must not be given.
    if (needle.empty())
        return from;
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (!hit)
        return std::string_view::npos;
    return static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

std::string echo_line(std::string_view text)
{
    return printable(text.substr(0, text.find('\n')));
}

}  // namespace kivo
