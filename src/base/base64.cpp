#include "base/base64.hpp"

#include <array>

namespace kivo {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 values.
constexpr uint8_t is_space = 0x40;
constexpr uint8_t is_pad = 0x41;
constexpr uint8_t is_end = 0x42;
constexpr uint8_t is_bad = 0xff;

constexpr std::array<uint8_t, 256> make_table()
{
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = is_bad;
    for (int i = 0; i < 64; ++i)
        t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    for (char c : {' ', '\t', '\n', '\r', '\v', '\f'})
        t[static_cast<uint8_t>(c)] = is_space;
    t['='] = is_pad;
    t[0] = is_end;
    return t;
}

constexpr std::array<uint8_t, 256> table = make_table();

}  // namespace

ptrdiff_t b64_encode(std::span<const uint8_t> data, std::span<char> out)
{
    size_t need = b64_encoded_length(data.size());
    if (out.size() < need + 1)
        return -1;
    const uint8_t* in = data.data();
    size_t n = data.size();
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
        o += 4;
    }
    if (n - i == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (n - i == 2) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = '=';
        o += 4;
    }
    *o = '\0';
    return static_cast<ptrdiff_t>(need);
}

ptrdiff_t b64_decode(std::string_view text, std::span<uint8_t> out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    uint8_t* o = out.data();
    const size_t capacity = out.size();
    size_t count = 0;   // whole bytes decoded
    uint32_t acc = 0;   // bits of the group so far
    int state = 0;      // characters of the current group seen

    uint8_t c = is_end;
    while (p < end) {
        c = table[*p++];
        if (c < 64) {
            acc = acc << 6 | c;
            switch (state) {
            case 0:
                if (count >= capacity)
                    return -1;
                state = 1;
                break;
            case 1:
                o[count++] = static_cast<uint8_t>(acc >> 4);
                acc &= 0x0f;
                state = 2;
                break;
            case 2:
                if (count >= capacity)
                    return -1;
                o[count++] = static_cast<uint8_t>(acc >> 2);
                acc &= 0x03;
                state = 3;
                break;
            default:
                if (count >= capacity)
                    return -1;
                o[count++] = static_cast<uint8_t>(acc);
                acc = 0;
                state = 0;
                break;
            }
            continue;
        }
        if (c == is_space)
            continue;
        if (c == is_pad || c == is_end)
            break;
        return -1;
    }

    if (c != is_pad || p > end)
        return state == 0 ? static_cast<ptrdiff_t>(count) : -1;

    // Padding: "==" after two characters of a group, "=" after three, then
    // nothing but white space; the bits left over must be zero.
    auto next = [&]() -> uint8_t { return p < end ? table[*p++] : is_end; };
    switch (state) {
    case 2:
        do
            c = next();
        while (c == is_space);
        if (c != is_pad)
            return -1;
        [[fallthrough]];
    case 3:
        do
            c = next();
        while (c == is_space);
        if (c != is_end)
            return -1;
        if (acc != 0)
            return -1;
        return static_cast<ptrdiff_t>(count);
    default:
        return -1;
    }
}

}  // namespace kivo
