#include "keys/armor.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <cstring>
#include <fcntl.h>

#include <sodium.h>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"

namespace kivo {

void write_armored_block(output_file& out, const char* label, std::span<const uint8_t> record,
                         const char* ident)
{
    const char* path = out.path();
    // Formatted before the file is opened: an identity too long for the
    // header buffer would make a block that cannot be read back, so it is
    // refused while nothing has been touched.
    char header[1024];
    int n = std::snprintf(header, sizeof header, "-----BEGIN KIVO %s-----\nident:%s\n", label, ident);
    if (n < 0 || static_cast<size_t>(n) >= sizeof header)
        fail(KIVO_E_REFUSED, "ident too long");

    out.open();
    const int fd = out.fd();
    write_all(fd, header, static_cast<size_t>(n), path);

    // The base64 of a secret key is wiped on every way out, a failed write
    // included: made without a passphrase, it is as good as the key.
    // A record's base64 takes at most 1023 characters, with room for a
    // terminator in 1024 bytes as it always had: 765 bytes at most.
    constexpr size_t largest_record = 765;
    static_assert(b64_encoded_length(largest_record) == 1020 && b64_encoded_length(largest_record + 1) > 1023);
    wiped<std::array<char, b64_lines_length(largest_record)>> lines;
    if (record.size() > largest_record)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    ptrdiff_t length = b64_encode_lines(record, lines.get());
    if (length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    write_all(fd, lines->data(), static_cast<size_t>(length), path);
    lines.wipe();

    char footer[1024];
    n = std::snprintf(footer, sizeof footer, "-----END KIVO %s-----\n", label);
    write_all(fd, footer, static_cast<size_t>(n), path);
}

void parse_armored_block(std::span<const uint8_t> bytes, const char* name, std::span<uint8_t> record,
                         identity& ident)
{
    std::string_view text;  // a zero byte ends the text
    if (!bytes.empty()) {
        const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                zero ? static_cast<size_t>(zero - bytes.data()) : bytes.size());
    }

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

void read_armored_block(const char* path, std::span<uint8_t> record, identity& ident)
{
    heap_buffer file = read_all(path, secrecy::secret, input_role::key);  // it may hold a secret key
    parse_armored_block(file.span(), path, record, ident);
}

heap_buffer armored_block_text(const char* label, std::span<const uint8_t> record, const char* ident,
                               secrecy kind)
{
    char header[1024];
    int n = std::snprintf(header, sizeof header, "-----BEGIN KIVO %s-----\nident:%s\n", label, ident);
    if (n < 0 || static_cast<size_t>(n) >= sizeof header)
        fail(KIVO_E_REFUSED, "ident too long");
    std::string text(header, static_cast<size_t>(n));
    std::array<char, b64_lines_length(765)> lines;
    if (record.size() > 765)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    ptrdiff_t length = b64_encode_lines(record, lines);
    if (length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    text.append(lines.data(), static_cast<size_t>(length));
    n = std::snprintf(header, sizeof header, "-----END KIVO %s-----\n", label);
    text.append(header, static_cast<size_t>(n));
    auto* data = static_cast<uint8_t*>(std::malloc(text.size() + 1));
    if (!data)
        throw std::bad_alloc();
    std::memcpy(data, text.c_str(), text.size() + 1);
    return heap_buffer(data, text.size(), kind);
}

}  // namespace kivo
