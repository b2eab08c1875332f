#include "base/text.hpp"

#include <cstring>

#include "base/failure.hpp"

namespace kivo {

namespace {
bool white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

bool scan_ident(std::string_view text, char (&ident)[64])
{
    constexpr std::string_view prefix = "ident:";
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    size_t i = prefix.size();
    while (i < text.size() && text[i] != '\0' && white(text[i]))
        ++i;
    size_t n = 0;
    while (i < text.size() && text[i] != '\0' && !white(text[i])) {
        if (n < 63)
            ident[n++] = text[i];
        ++i;
    }
    if (n == 0)
        return false;
    ident[n] = '\0';
    return true;
}

size_t find_text(std::string_view text, std::string_view needle, size_t from)
{
    if (from > text.size())
        return std::string_view::npos;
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
