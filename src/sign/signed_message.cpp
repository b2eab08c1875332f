#include "sign/signed_message.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/limits.hpp"

namespace kivo {

namespace {

// Pieces 3 to 6, all that follows the message.
constexpr size_t header_room = signed_message_pieces::header_room;
using signature_part = signed_message_pieces::signature_part;
static_assert(header_room - 1 + b64_lines_length(sizeof(sig)) + signed_message_end.size() <= sizeof(signature_part));

// Formats what follows the message into `out` and returns its length. The
// writer, the length and the check below all use it, so what they count and
// parse is what is written.
size_t format_signature_part(const char* ident, const sig& signature, signature_part& out)
{
    int n = std::snprintf(out.data(), header_room, "%.*sident:%s\n", static_cast<int>(signed_message_signature.size()),
                          signed_message_signature.data(), ident);
    if (n < 0 || static_cast<size_t>(n) >= header_room)
        fail(KIVO_E_REFUSED, "ident too long");
    size_t used = static_cast<size_t>(n);
    ptrdiff_t lines = b64_encode_lines(bytes_of(signature), std::span<char>(out).subspan(used));
    if (lines < 0)
        fail(KIVO_E_INTERNAL, "b64 encode failed");
    used += static_cast<size_t>(lines);
    std::memcpy(out.data() + used, signed_message_end.data(), signed_message_end.size());
    return used + signed_message_end.size();
}

enum class fault { none, invalid, no_ident, no_header_end };

// The reading rules in their order. `part` is set once the signature part
// is found, for the report that echoes it.
fault parse(std::string_view text, signed_message& out, std::string_view& part)
{
    if (!text.starts_with(signed_message_begin))
        return fault::invalid;
    const size_t start = signed_message_begin.size();

    // The first SIGNATURE marker ends the message, wherever it stands: a
    // message that holds the marker itself is cut there and fails to verify,
    // so nobody can move the boundary without breaking the signature.
    size_t marker = find_text(text, signed_message_signature, start);
    if (marker == std::string_view::npos)
        return fault::invalid;
    out.message = std::span(reinterpret_cast<const uint8_t*>(text.data()) + start, marker - start);

    size_t part_start = marker + signed_message_signature.size();
    size_t end = find_text(text, signed_message_end, part_start);
    if (end == std::string_view::npos)
        return fault::invalid;
    part = text.substr(part_start, end - part_start);  // after END: ignored

    std::string_view body;
    switch (split_ident_line(part, out.ident, body)) {
    case ident_line::read: break;
    case ident_line::no_ident: return fault::no_ident;
    case ident_line::no_line_end: return fault::no_header_end;
    }
    if (b64_decode(body, bytes_of(out.signature)) != static_cast<ptrdiff_t>(sizeof(sig)))
        return fault::invalid;
    return fault::none;
}

// Whether the signed message of `message` whose signature part is `part`
// parses back to exactly this message, identity and signature.
bool reads_back(std::span<const uint8_t> message, const char* ident, const sig& signature, std::string_view part)
{
    std::string_view body(reinterpret_cast<const char*>(message.data()), message.size());
    // Verification reads the file as text, which ends at a zero byte, and
    // ends the message at the first marker.
    if (body.find('\0') != std::string_view::npos ||
        find_text(body, signed_message_signature) != std::string_view::npos)
        return false;
    // Then the text as written is parsed as verification parses it. Past the
    // two searches above, the first marker is the signature part's own: the
    // marker starts with "-" and ends with a line feed, so no end of it is
    // also its start, and none can begin in the message and run on into the
    // part. The message's bytes therefore do not change the parse. Only its
    // last ones are put before the part, as many as a marker less one, which
    // is all that could reach into the part were the marker ever to end as
    // it starts; the rest, which may be a gigabyte, is not copied for it.
    std::string_view tail = body.substr(body.size() - std::min(body.size(), signed_message_signature.size() - 1));
    std::string text;
    text.reserve(signed_message_begin.size() + tail.size() + part.size());
    text.append(signed_message_begin).append(tail).append(part);
    signed_message parsed;
    std::string_view parsed_part;
    return parse(text, parsed, parsed_part) == fault::none && parsed.message.size() == tail.size() &&
           std::strcmp(parsed.ident.c_str(), ident) == 0 &&
           std::memcmp(&parsed.signature, &signature, sizeof signature) == 0;
}

}  // namespace

void parse_signed_message(std::span<const uint8_t> bytes, const char* name, signed_message& out)
{
    // The file is text: it ends at its first zero byte, or at the end of
    // the bytes when it holds none.
    std::string_view text;
    if (!bytes.empty()) {
        const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                zero ? static_cast<size_t>(zero - bytes.data()) : bytes.size());
    }
    std::string_view part;
    switch (parse(text, out, part)) {
    case fault::none:
        return;
    case fault::invalid:
        fail(KIVO_E_FORMAT, "invalid signature: %s", name);
    case fault::no_ident:
        fail(KIVO_E_FORMAT, "no ident found: %s", echo_line(part).c_str());
    case fault::no_header_end:
        fail(KIVO_E_FORMAT, "invalid header");
    }
}

signed_message_pieces::signed_message_pieces(std::span<const uint8_t> message, const char* ident,
                                             const sig& signature)
    : message_(message), part_length_(format_signature_part(ident, signature, part_))
{
}

std::array<std::span<const uint8_t>, 3> signed_message_pieces::pieces() const
{
    return {std::span(reinterpret_cast<const uint8_t*>(signed_message_begin.data()), signed_message_begin.size()),
            message_, std::span(reinterpret_cast<const uint8_t*>(part_.data()), part_length_)};
}

size_t signed_message_length(size_t message_length, const char* ident)
{
    signature_part part;
    return signed_message_begin.size() + message_length + format_signature_part(ident, sig{}, part);
}

void check_signed_message(std::span<const uint8_t> message, const char* ident, const char* name)
{
    if (signed_message_length(message.size(), ident) > max_output)
        fail(KIVO_E_REFUSED, "signed message of %s would be too large to read back; "
             "a detached signature (-S without -e) signs it",
             name);
    // The signature does not exist yet. A placeholder stands in for it: every
    // record has base64 of the same length, which cannot move a marker.
    const sig placeholder{};
    signature_part part;
    size_t part_length = format_signature_part(ident, placeholder, part);
    if (!reads_back(message, ident, placeholder, std::string_view(part.data(), part_length)))
        fail(KIVO_E_REFUSED, "signed message of %s would never verify: it holds a zero byte, or "
             "\"-----BEGIN KIVO SIGNATURE-----\" at the end of a line; "
             "a detached signature (-S without -e) signs it",
             name);
}

}  // namespace kivo
