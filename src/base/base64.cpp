#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/bytes.hpp"

namespace kivo {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- Encoding --------------------------------------------------------------

// The two characters that encode each 12-bit value: a group of three bytes
// costs two lookups instead of four.
constexpr std::array<std::array<char, 2>, 4096> make_pairs()
{
    std::array<std::array<char, 2>, 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        t[v][0] = alphabet[v >> 6];
        t[v][1] = alphabet[v & 63];
    }
    return t;
}

constexpr std::array<std::array<char, 2>, 4096> pairs = make_pairs();

inline void put_pair(char* o, uint32_t v) { std::memcpy(o, pairs[v].data(), 2); }

inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

// Encodes 3 bytes into 4 characters.
inline void encode_group(const uint8_t* in, char* o)
{
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xfff);
}

// Encodes 6 bytes into 8 characters; reads 8 bytes at `in`.
inline void encode_two_groups(const uint8_t* in, char* o)
{
    uint64_t v = load_be64(in);
    put_pair(o, static_cast<uint32_t>(v >> 52));
    put_pair(o + 2, static_cast<uint32_t>(v >> 40) & 0xfff);
    put_pair(o + 4, static_cast<uint32_t>(v >> 28) & 0xfff);
    put_pair(o + 6, static_cast<uint32_t>(v >> 16) & 0xfff);
}

// Encodes the last 1 or 2 bytes as a padded group of 4 characters.
inline void encode_tail(const uint8_t* in, size_t n, char* o)
{
    uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
    put_pair(o, v >> 12);
    o[2] = n == 2 ? alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
}

// Encodes n bytes, n a multiple of 3, into n / 3 * 4 characters. `readable`
// is how many bytes may be read at `in` (at least n): the wide steps read two
// bytes past the six they encode.
inline char* encode_groups(const uint8_t* in, size_t n, size_t readable, char* o)
{
    size_t i = 0;
    for (; i + 12 <= n && i + 14 <= readable; i += 12, o += 16) {
        encode_two_groups(in + i, o);
        encode_two_groups(in + i + 6, o + 8);
    }
    for (; i < n; i += 3, o += 4)
        encode_group(in + i, o);
    return o;
}

// ---- Decoding --------------------------------------------------------------

// Classes of the careful path beyond the 64 digit values.
constexpr uint8_t is_space = 0x40;
constexpr uint8_t is_pad = 0x41;
constexpr uint8_t is_end = 0x42;
constexpr uint8_t is_bad = 0xff;

constexpr std::array<uint8_t, 256> make_classes()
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

constexpr std::array<uint8_t, 256> classes = make_classes();

// The fast path's tables: for a character at position k of a run of eight,
// its six bits already shifted into place in the run's 48-bit value; every
// byte that is not a digit (white space, "=", a zero byte, junk) carries the
// top bit instead, so one test after or-ing a whole run finds any of them.
constexpr uint64_t not_digit = uint64_t{1} << 63;

constexpr std::array<std::array<uint64_t, 256>, 8> make_digits()
{
    std::array<std::array<uint64_t, 256>, 8> t{};
    for (int k = 0; k < 8; ++k) {
        for (auto& v : t[k])
            v = not_digit;
        for (int i = 0; i < 64; ++i)
            t[k][static_cast<uint8_t>(alphabet[i])] = uint64_t(i) << (42 - 6 * k);
    }
    return t;
}

constexpr std::array<std::array<uint64_t, 256>, 8> digits = make_digits();

// The 48 bits of eight characters, or a value with not_digit set.
inline uint64_t run_of_eight(const uint8_t* p)
{
    return digits[0][p[0]] | digits[1][p[1]] | digits[2][p[2]] | digits[3][p[3]] |
           digits[4][p[4]] | digits[5][p[5]] | digits[6][p[6]] | digits[7][p[7]];
}

// The 24 bits of four characters, or a value with not_digit set.
inline uint64_t run_of_four(const uint8_t* p)
{
    return digits[4][p[0]] | digits[5][p[1]] | digits[6][p[2]] | digits[7][p[3]];
}

// Stores the 6 bytes of a run of eight.
inline void put_six(uint8_t* o, uint64_t v)
{
    store_be32(o, static_cast<uint32_t>(v >> 16));
    store_be16(o + 4, static_cast<uint16_t>(v));
}

// Stores the 3 bytes of a run of four.
inline void put_three(uint8_t* o, uint64_t v)
{
    store_be16(o, static_cast<uint16_t>(v >> 8));
    o[2] = static_cast<uint8_t>(v);
}

// Decodes one line of 76 digits (9 runs of eight and one of four) into 57
// bytes at `o`, or returns false, writing nothing, when any of the 76 is not
// a digit.
inline bool decode_line(const uint8_t* p, uint8_t* o)
{
    uint64_t v[9];
    uint64_t all = 0;
    for (int k = 0; k < 9; ++k) {
        v[k] = run_of_eight(p + 8 * k);
        all |= v[k];
    }
    uint64_t w = run_of_four(p + 72);
    if ((all | w) & not_digit)
        return false;
    // Eight bytes stored for every six: each store's last two bytes are
    // overwritten by the next, and the last run's by the final three, so
    // nothing lands past the line's 57 bytes.
    for (int k = 0; k < 9; ++k)
        store_be64(o + 6 * k, v[k] << 16);
    put_three(o + 54, w);
    return true;
}

}  // namespace

ptrdiff_t b64_encode(std::span<const uint8_t> data, std::span<char> out)
{
    size_t n = data.size();
    size_t need = b64_encoded_length(n);
    if (out.size() < need + 1)
        return -1;
    size_t whole = n - n % 3;
    char* o = encode_groups(data.data(), whole, n, out.data());
    if (n > whole) {
        encode_tail(data.data() + whole, n - whole, o);
        o += 4;
    }
    *o = '\0';
    return static_cast<ptrdiff_t>(need);
}

ptrdiff_t b64_encode_lines(std::span<const uint8_t> data, std::span<char> out)
{
    size_t n = data.size();
    size_t need = b64_lines_length(n);
    if (out.size() < need)
        return -1;
    const uint8_t* in = data.data();
    char* o = out.data();
    size_t i = 0;
    for (; i + b64_line_bytes <= n; i += b64_line_bytes) {
        o = encode_groups(in + i, b64_line_bytes, n - i, o);
        *o++ = '\n';
    }
    if (i < n) {
        size_t rest = n - i;
        size_t whole = rest - rest % 3;
        o = encode_groups(in + i, whole, rest, o);
        if (rest > whole) {
            encode_tail(in + i + whole, rest - whole, o);
            o += 4;
        }
        *o++ = '\n';
    }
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
        if (state == 0) {
            // Fast path: whole lines as kivo writes them, then whole runs of
            // digits at a group boundary. Anything else, and the last bytes
            // before the capacity, go to the careful path below, one
            // character at a time.
            while (end - p >= 77 && capacity - count >= 57 && p[76] == '\n' && decode_line(p, o + count)) {
                p += 77;
                count += 57;
            }
            while (end - p >= 8 && capacity - count >= 6) {
                uint64_t v = run_of_eight(p);
                if (v & not_digit)
                    break;
                put_six(o + count, v);
                p += 8;
                count += 6;
            }
            if (end - p >= 4 && capacity - count >= 3) {
                uint64_t v = run_of_four(p);
                if (!(v & not_digit)) {
                    put_three(o + count, v);
                    p += 4;
                    count += 3;
                    continue;
                }
            }
            if (p == end)
                break;
        }

        c = classes[*p++];
        if (c < 64) {
            acc = acc << 6 | c;
            switch (state) {
            case 0:
                // A group that starts with no room left can only overflow.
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

    if (c != is_pad)
        return state == 0 ? static_cast<ptrdiff_t>(count) : -1;

    // Padding: "==" after two characters of a group, "=" after three, then
    // nothing but white space; the bits left over must be zero, or they
    // would be a channel that the decoded bytes do not show.
    auto next = [&]() -> uint8_t { return p < end ? classes[*p++] : is_end; };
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
