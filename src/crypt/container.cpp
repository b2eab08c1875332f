#include "crypt/container.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"

namespace kivo {

namespace {

constexpr std::string_view begin_line = "-----BEGIN KIVO ENCRYPTED MESSAGE-----\n";
constexpr std::string_view data_line = "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n";
constexpr std::string_view end_line = "-----END KIVO ENCRYPTED MESSAGE-----\n";
static_assert(begin_line.size() == 39 && data_line.size() == 44 && end_line.size() == 37);

constexpr uint8_t binary_magic[4] = {'K', 'M', 'B', 0};

std::span<const uint8_t> bytes_of_text(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A secret buffer of `size` bytes (and one more: an empty one still has a
// buffer) that will hold a ciphertext and then its plaintext.
heap_buffer plaintext_buffer(size_t size)
{
    size_t capacity = size + 1;
    auto* data = static_cast<uint8_t*>(std::malloc(capacity));
    if (!data)
        fail_sys(KIVO_E_NOMEM, "malloc %zu", capacity);
    advise_no_dump(data, capacity);
    prefault(data, capacity);
    return heap_buffer(data, capacity, secrecy::secret);
}

encrypted_message_text write_armored(std::span<const uint8_t> header, const char* ident, heap_buffer data)
{
    encrypted_message_text out;
    // The data's base64 is made whole, already cut into its lines, before
    // anything is written: running out of memory leaves an existing output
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

    wiped<std::array<char, 1024>> header_lines;
    ptrdiff_t header_length = b64_encode_lines(header, header_lines.get());
    if (header_length < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    out.head.reserve(begin_line.size() + 7 + std::strlen(ident) + static_cast<size_t>(header_length) +
                     data_line.size());
    out.head.append(begin_line).append("ident:").append(ident).append("\n");
    out.head.append(header_lines->data(), static_cast<size_t>(header_length));
    out.head.append(data_line);
    encoded.set_size(static_cast<size_t>(length));
    out.body = std::move(encoded);
    out.tail = end_line;
    return out;
}

encrypted_message_text write_binary(std::span<const uint8_t> header, const char* ident, heap_buffer data)
{
    encrypted_message_text out;
    size_t ident_length = std::strlen(ident);
    std::array<uint8_t, 4> length;
    store_be32(length, static_cast<uint32_t>(ident_length));
    out.head.reserve(sizeof binary_magic + header.size() + length.size() + ident_length);
    out.head.append(reinterpret_cast<const char*>(binary_magic), sizeof binary_magic);
    out.head.append(reinterpret_cast<const char*>(header.data()), header.size());
    out.head.append(reinterpret_cast<const char*>(length.data()), length.size());
    out.head.append(ident, ident_length);
    out.body = std::move(data);
    return out;
}

// Where the parts of a container lie in its input: for the binary form the
// ciphertext, the input's tail; for the armored form the data's base64 text.
struct container_parts {
    std::span<const uint8_t> ciphertext;
    std::string_view body;
};

container_parts parse_binary(std::span<const uint8_t> input, const char* name, encrypted_message& msg)
{
    const uint8_t* in = input.data();
    const size_t size = input.size();

    // The binary form is read by its kind: the tag gives the header's length.
    const container_kind_entry* kind = kind_of_tag(in + 4);
    if (!kind || size < 4 + kind->header_length)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    const size_t h = kind->header_length;
    std::memcpy(msg.header.data(), in + 4, h);
    msg.header_length = h;

    size_t p = 4 + h;
    if (size - p < 4)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    uint32_t ident_length = load_be32(in + p);
    p += 4;
    if (ident_length > identity::max_length || size - p < ident_length)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    const std::string_view ident(reinterpret_cast<const char*>(in + p), ident_length);
    // The rule of an ident line, for the field: no identity that a terminal
    // would show as another (a zero byte, too, would cut it short).
    if (!ident_is_clean(ident))
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    msg.ident.assign(ident);
    p += ident_length;
    return {input.subspan(p), {}};
}

container_parts parse_armored(std::span<const uint8_t> input, const char* name, encrypted_message& msg)
{
    // A zero byte ends the text, and so does the input's end.
    const char* chars = reinterpret_cast<const char*>(input.data());
    std::string_view text = input.empty() ? std::string_view() : std::string_view(chars, strnlen(chars, input.size()));

    if (!text.starts_with(begin_line))
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    std::string_view rest = read_ident_line(text.substr(begin_line.size()), msg.ident);
    size_t header_start = static_cast<size_t>(rest.data() - text.data());
    size_t data_at = find_text(text, data_line, header_start);
    if (data_at == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    ptrdiff_t h = b64_decode(text.substr(header_start, data_at - header_start), msg.header);
    if (h < 0)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    msg.header_length = static_cast<size_t>(h);

    size_t body_start = data_at + data_line.size();
    size_t end_at = find_text(text, end_line, body_start);
    if (end_at == std::string_view::npos)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    return {{}, text.substr(body_start, end_at - body_start)};
}

bool is_binary(std::span<const uint8_t> input)
{
    return input.size() >= 7 && std::memcmp(input.data(), binary_magic, sizeof binary_magic) == 0;
}

// The armored form's data, decoded into a buffer of the message's own.
void decode_armored(std::string_view body, const char* name, encrypted_message& msg)
{
    heap_buffer decoded = plaintext_buffer(b64_decoded_capacity(body.size()));
    ptrdiff_t n = b64_decode(body, decoded.span());
    if (n < 0)
        fail(KIVO_E_FORMAT, "invalid encrypted message: %s", name);
    decoded.set_size(static_cast<size_t>(n));
    msg.data = decoded.data();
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
                             const char* name)
{
    if (encrypted_message_length(header_length, std::strlen(ident), data_length, binary) <= max_output)
        return;
    // The armored form is about 4/3 of the data, the binary form only a few
    // hundred bytes more than it.
    if (binary)
        fail(KIVO_E_REFUSED, "encrypted message of %s would be too large to read back", name);
    fail(KIVO_E_REFUSED, "encrypted message of %s would be too large to read back; -b may fit", name);
}

std::array<std::span<const uint8_t>, 3> encrypted_message_text::pieces() const
{
    return {bytes_of_text(head), std::span<const uint8_t>(body.data(), body.size()), bytes_of_text(tail)};
}

encrypted_message_text write_encrypted_message(std::span<const uint8_t> header, const char* ident, heap_buffer data,
                                               bool binary)
{
    if (binary)
        return write_binary(header, ident, std::move(data));
    return write_armored(header, ident, std::move(data));
}

encrypted_message read_encrypted_message(heap_buffer bytes, const char* name)
{
    encrypted_message msg;
    if (is_binary(bytes.span())) {
        container_parts parts = parse_binary(bytes.span(), name, msg);
        // The ciphertext is used where it lies: the input's buffer, secret
        // since it was read, will hold the plaintext.
        msg.data = const_cast<uint8_t*>(parts.ciphertext.data());
        msg.data_length = parts.ciphertext.size();
        msg.storage = std::move(bytes);
        return msg;
    }
    container_parts parts = parse_armored(bytes.span(), name, msg);
    decode_armored(parts.body, name, msg);
    // The input held nothing but the ciphertext's text form: it is released
    // unwiped, before the plaintext exists.
    bytes.free_unwiped();
    return msg;
}

encrypted_message read_encrypted_message(std::span<const uint8_t> bytes, const char* name)
{
    encrypted_message msg;
    if (!is_binary(bytes)) {
        decode_armored(parse_armored(bytes, name, msg).body, name, msg);
        return msg;
    }
    container_parts parts = parse_binary(bytes, name, msg);
    heap_buffer copy = plaintext_buffer(parts.ciphertext.size());
    if (!parts.ciphertext.empty())
        std::memcpy(copy.data(), parts.ciphertext.data(), parts.ciphertext.size());
    copy.set_size(parts.ciphertext.size());
    msg.data = copy.data();
    msg.data_length = parts.ciphertext.size();
    msg.storage = std::move(copy);
    return msg;
}

}  // namespace kivo
