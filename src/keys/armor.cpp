#include "keys/armor.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"

namespace kivo {

heap_buffer armored_block_text(const char* label, std::span<const uint8_t> record, const char* ident,
                               secrecy kind)
{
    // Formatted first: an identity too long for the header buffer would make
    // a block that cannot be read back, so it is refused while nothing has
    // been made.
    char header[1024];
    int n = std::snprintf(header, sizeof header, "-----BEGIN KIVO %s-----\nident:%s\n", label, ident);
    if (n < 0 || static_cast<size_t>(n) >= sizeof header)
        fail(KIVO_E_REFUSED, "ident too long");
    const auto header_length = static_cast<size_t>(n);

    // A record's base64 takes at most 1023 characters, with room for a
    // terminator in 1024 bytes as it always had: 765 bytes at most. The
    // lines are wiped on every way out: made of a secret key, they are as
    // good as the key.
    constexpr size_t largest_record = 765;
    static_assert(b64_encoded_length(largest_record) == 1020 && b64_encoded_length(largest_record + 1) > 1023);
    wiped<std::array<char, b64_lines_length(largest_record)>> lines;
    if (record.size() > largest_record)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    ptrdiff_t length = b64_encode_lines(record, lines.get());
    if (length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    const auto lines_length = static_cast<size_t>(length);

    char footer[1024];
    n = std::snprintf(footer, sizeof footer, "-----END KIVO %s-----\n", label);
    const auto footer_length = static_cast<size_t>(n);

    // One zero byte after the text, as every buffer of an input has.
    const size_t size = header_length + lines_length + footer_length;
    auto* data = static_cast<uint8_t*>(std::malloc(size + 1));
    if (!data)
        throw std::bad_alloc();
    heap_buffer text(data, size, kind);
    std::memcpy(data, header, header_length);
    std::memcpy(data + header_length, lines->data(), lines_length);
    std::memcpy(data + header_length + lines_length, footer, footer_length);
    data[size] = 0;
    return text;
}

std::string_view text_of(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    const auto* start = reinterpret_cast<const char*>(bytes.data());
    const void* zero = std::memchr(start, '\0', bytes.size());
    return {start, zero ? static_cast<size_t>(static_cast<const char*>(zero) - start) : bytes.size()};
}

void parse_armored_block(std::span<const uint8_t> bytes, const char* name, std::span<uint8_t> record,
                         identity& ident)
{
    std::string_view text = text_of(bytes);  // a zero byte ends the text

    if (!text.starts_with("-----BEGIN KIVO"))
        fail(KIVO_E_FORMAT, "invalid key: %s", name);
    size_t end = find_text(text, "-----END KIVO");
    if (end == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid key: %s", name);
    text = text.substr(0, end);  // the END line and all after it are ignored

    size_t second = text.find('\n');
    if (second == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid key: %s", name);
    ++second;
    ptrdiff_t n = b64_decode(read_ident_line(text.substr(second), ident), record);
    if (n != static_cast<ptrdiff_t>(record.size()))
        fail(KIVO_E_FORMAT, "invalid b64 encoding: %s", name);
}

}  // namespace kivo
