#include "sign/signed_message.hpp"

#include <cstdio>
#include <fcntl.h>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"
#include "keys/armor.hpp"

namespace kivo {

void parse_signed_message(std::string_view text, const char* path, signed_message& out)
{
    if (!text.starts_with(signed_message_begin))
        fail("invalid signature: %s", path);
    const size_t start = signed_message_begin.size();

    // The first SIGNATURE marker ends the message, wherever it stands: a
    // message that holds the marker itself is cut there and fails to verify,
    // so nobody can move the boundary without breaking the signature.
    size_t marker = find_text(text, signed_message_signature, start);
    if (marker == std::string_view::npos)
        fail("invalid signature: %s", path);
    out.message = std::span(reinterpret_cast<const uint8_t*>(text.data()) + start, marker - start);

    size_t part_start = marker + signed_message_signature.size();
    size_t end = find_text(text, signed_message_end, part_start);
    if (end == std::string_view::npos)
        fail("invalid signature: %s", path);
    std::string_view part = text.substr(part_start, end - part_start);  // after END: ignored

    if (!scan_ident(part, out.ident))
        fail("no ident found: %s", echo_line(part).c_str());
    size_t body = part.find('\n', 1);
    if (body == std::string_view::npos)
        fail("invalid header");

    if (b64_decode(part.substr(body + 1), bytes_of(out.signature)) != static_cast<ptrdiff_t>(sizeof(sig)))
        fail("invalid signature: %s", path);
}

void write_signed_message(const char* path, std::span<const uint8_t> message, const char* ident,
                          const sig& signature)
{
    // Everything that can be refused is settled before the output is opened.
    char header[1024];
    int n = std::snprintf(header, sizeof header, "%.*sident:%s\n", static_cast<int>(signed_message_signature.size()),
                          signed_message_signature.data(), ident);
    if (n < 0 || static_cast<size_t>(n) >= sizeof header)
        fail("ident too long");
    wiped<std::array<char, 1024>> text;
    ptrdiff_t length = b64_encode(bytes_of(signature), text.get());
    if (length < 0)
        fail("b64 encode failed");

    unique_fd fd = open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC, 0666);
    write_all(fd.get(), signed_message_begin.data(), signed_message_begin.size(), path);
    write_all(fd.get(), message, path);
    write_all(fd.get(), header, static_cast<size_t>(n), path);
    write_base64_lines(fd.get(), path, std::string_view(text->data(), static_cast<size_t>(length)));
    write_all(fd.get(), signed_message_end.data(), signed_message_end.size(), path);
    close_output(std::move(fd), path);
}

}  // namespace kivo
