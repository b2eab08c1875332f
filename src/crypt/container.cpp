#include "crypt/container.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>


#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"

namespace kivo {

namespace {

constexpr std::string_view begin_line = "-----BEGIN KIVO ENCRYPTED MESSAGE-----\n";
constexpr std::string_view data_line = "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n";
constexpr std::string_view end_line = "-----END KIVO ENCRYPTED MESSAGE-----\n";
static_assert(begin_line.size() == 39 && data_line.size() == 44 && end_line.size() == 37);

constexpr uint8_t binary_magic[4] = {'K', 'M', 'B', 0};

void write_text(int fd, std::string_view text, const char* path) { write_all(fd, text.data(), text.size(), path); }

void write_armored(output_file& out, std::span<const uint8_t> header, const char* ident, heap_buffer data)
{
    const char* path = out.path();
    // The data's base64 is made whole, already cut into its lines, before
    // the output is opened: running out of memory leaves an existing output
    // untouched, and the text then goes out in one piece.
    size_t size = b64_lines_length(data.size()) + 1;  // one byte more: an empty text still has a buffer
    auto* text = static_cast<char*>(std::malloc(size));
    if (!text)
        fail_sys(KIVO_E_NOMEM, "malloc %zu", size);
    heap_buffer encoded(reinterpret_cast<uint8_t*>(text), size, secrecy::secret);
    prefault(text, size);
    ptrdiff_t length = b64_encode_lines(data.span(), std::span<char>(text, size));
    if (length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    // The data has served: released (and wiped) now, its memory can take
    // the written text's place in the system's file cache.
    data.wipe();

    out.open();
    const int fd = out.fd();
    std::string lines(begin_line);
    lines.append("ident:").append(ident).append("\n");
    write_text(fd, lines, path);

    wiped<std::array<char, 1024>> header_lines;
    ptrdiff_t header_length = b64_encode_lines(header, header_lines.get());
    if (header_length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    write_all(fd, header_lines->data(), static_cast<size_t>(header_length), path);
    header_lines.wipe();

    write_text(fd, data_line, path);
    write_text(fd, std::string_view(text, static_cast<size_t>(length)), path);
    encoded.wipe();
    write_text(fd, end_line, path);
}

void write_binary(output_file& out, std::span<const uint8_t> header, const char* ident, heap_buffer data)
{
    const char* path = out.path();
    size_t ident_length = std::strlen(ident);
    std::array<uint8_t, 4> length;
    store_be32(length, static_cast<uint32_t>(ident_length));

    out.open();
    const int fd = out.fd();
    write_all(fd, binary_magic, sizeof binary_magic, path);
    write_all(fd, header, path);
    write_all(fd, length.data(), length.size(), path);
    write_all(fd, ident, ident_length, path);
    write_all(fd, data.span(), path);
}

void read_binary(const char* path, heap_buffer file, encrypted_message& msg)
{
    const uint8_t* in = file.data();
    const size_t size = file.size();

    // The binary form is read by its kind: the tag gives the header's length.
    const container_kind_entry* kind = kind_of_tag(in + 4);
    if (!kind || size < 4 + kind->header_length)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    const size_t h = kind->header_length;
    std::memcpy(msg.header.data(), in + 4, h);
    msg.header_length = h;

    size_t p = 4 + h;
    if (size - p < 4)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    uint32_t ident_length = load_be32(in + p);
    p += 4;
    if (ident_length > identity::max_length || size - p < ident_length)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    const std::string_view ident(reinterpret_cast<const char*>(in + p), ident_length);
    // The rule of an ident line, for the field: no identity that a terminal
    // would show as another (a zero byte, too, would cut it short).
    if (!ident_is_clean(ident))
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    msg.ident.assign(ident);
    p += ident_length;

    // The ciphertext is used where it lies: the file buffer, secret since it
    // was read, will hold the plaintext.
    msg.data = file.data() + p;
    msg.data_length = size - p;
    msg.storage = std::move(file);
}

void read_armored(const char* path, heap_buffer file, encrypted_message& msg)
{
    std::string_view text(file.text());  // a zero byte ends the text

    if (!text.starts_with(begin_line))
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    std::string_view rest = read_ident_line(text.substr(begin_line.size()), msg.ident);
    size_t header_start = static_cast<size_t>(rest.data() - text.data());
    size_t data_at = find_text(text, data_line, header_start);
    if (data_at == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    ptrdiff_t h = b64_decode(text.substr(header_start, data_at - header_start), msg.header);
    if (h < 0)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    msg.header_length = static_cast<size_t>(h);

    size_t body_start = data_at + data_line.size();
    size_t end_at = find_text(text, end_line, body_start);
    if (end_at == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);
    std::string_view body = text.substr(body_start, end_at - body_start);

    size_t size = b64_decoded_capacity(body.size()) + 1;
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    if (!data)
        fail_sys(KIVO_E_NOMEM, "malloc %zu", size);
    advise_no_dump(data, size);
    prefault(data, size);
    heap_buffer decoded(data, size, secrecy::secret);  // it will hold the plaintext
    ptrdiff_t n = b64_decode(body, std::span<uint8_t>(data, size));
    if (n < 0)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", path);

    // The file held nothing but the ciphertext's text form: it is released
    // unwiped, before the plaintext exists.
    file.free_unwiped();
    decoded.set_size(static_cast<size_t>(n));
    msg.data = data;
    msg.data_length = static_cast<size_t>(n);
    msg.storage = std::move(decoded);
}

}  // namespace

const container_kind_entry* kind_of_tag(const uint8_t* header)
{
    for (const container_kind_entry& k : container_kinds)
        if (header[0] == k.tag[0] && header[1] == k.tag[1])
            return &k;
    return nullptr;
}

size_t encrypted_message_length(size_t header_length, size_t ident_length, size_t data_length, bool binary)
{
    if (binary)
        return sizeof binary_magic + header_length + 4 + ident_length + data_length;
    return begin_line.size() + std::string_view("ident:\n").size() + ident_length + b64_lines_length(header_length) +
           data_line.size() + b64_lines_length(data_length) + end_line.size();
}

void check_encrypted_message(size_t header_length, const char* ident, size_t data_length, bool binary,
                             const char* path)
{
    if (encrypted_message_length(header_length, std::strlen(ident), data_length, binary) <= max_output)
        return;
    // The armored form is about 4/3 of the data, the binary form only a few
    // hundred bytes more than it.
    if (binary)
        fail(KIVO_E_REFUSED, "encrypted message of %s would be too large to read back", path);
    fail(KIVO_E_REFUSED, "encrypted message of %s would be too large to read back; -b may fit", path);
}

void write_encrypted_message(output_file& out, std::span<const uint8_t> header, const char* ident,
                             heap_buffer data, bool binary)
{
    if (binary)
        write_binary(out, header, ident, std::move(data));
    else
        write_armored(out, header, ident, std::move(data));
}

encrypted_message read_encrypted_message(const char* path)
{
    // Secret from the start: in the binary form the plaintext takes the
    // ciphertext's place in this very buffer.
    heap_buffer file = read_all(path, secrecy::secret);
    encrypted_message msg;
    if (file.size() >= 7 && std::memcmp(file.data(), binary_magic, sizeof binary_magic) == 0)
        read_binary(path, std::move(file), msg);
    else
        read_armored(path, std::move(file), msg);
    return msg;
}

}  // namespace kivo
