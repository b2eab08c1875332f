// Blowfish, as far as the passphrase hash needs it: block encryption and the
// two steps of the key schedule. No decryption and no chaining modes.
//
// Everything but the initial table is inline here: the passphrase hash runs
// the key schedule some 2.8 million block encryptions long, and the compiler
// keeps the two halves in registers and the state on the caller's stack only
// when it sees the whole loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo {

// The working state: the four S-boxes of 256 words, then the P-array of 18.
struct blowfish_state {
    std::array<std::array<uint32_t, 256>, 4> s;
    std::array<uint32_t, 18> p;
};
static_assert(sizeof(blowfish_state) == 1042 * 4 && offsetof(blowfish_state, p) == 4 * 1024);

// The initial values; every key schedule starts from a copy of them.
extern const blowfish_state blowfish_initial;

// The ways of running the round below: portable C++, or written for x86-64
// processors with BMI1 and BMI2; `faster` asks for whichever of the two
// runs faster on the processor at hand.
enum class blowfish_variant { faster, portable, bmi };

// Whether this processor can run `variant` (`faster` and `portable` always).
bool can_run(blowfish_variant variant);

// The faster of the rounds this processor can run, timed now on a few
// thousand block encryptions (blowfish_round.cpp says why it is timed).
blowfish_variant faster_variant();

// The next word of `bytes` read cyclically, first byte most significant;
// advances `position`. `bytes` is never empty.
inline uint32_t stream_word(std::span<const uint8_t> bytes, size_t& position)
{
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (position >= bytes.size())
            position = 0;
        word = word << 8 | bytes[position++];
    }
    return word;
}

// One round: `y` becomes y XOR F(x), where
//   F(x) = ((S0[x >> 24] + S1[bits 16-23]) XOR S2[bits 8-15]) + S3[bits 0-7].
// The rounds form one chain: each waits for the lookups of the one before,
// so their speed is the latency of an index, a load and four operations.
//
// `bmi` selects the same round written for x86-64 processors with BMI1 and
// BMI2 (the caller checks with can_run): SHRX and BEXTR take out the two
// high indexes in one instruction each where a compiler spends a move, a
// shift and a mask, and the four loads come before the arithmetic so that it
// starts as soon as they land. Whether that is a cycle less in every round
// depends on the processor (blowfish_round.cpp).
template <bool bmi>
[[gnu::always_inline]] inline void blowfish_round(const blowfish_state& state, uint32_t x, uint32_t& y)
{
#if defined(__x86_64__)
    if constexpr (bmi) {
        uint64_t a, b, c, d;  // written whole, so no zero-extending move stands before a lookup
        asm("shrxl %k[shift], %k[x], %k[a]\n\t"
            "bextrl %k[field], %k[x], %k[b]\n\t"
            "movzbl %h[x], %k[c]\n\t"
            "movzbl %b[x], %k[d]\n\t"
            "movl (%[s],%[a],4), %k[a]\n\t"
            "movl 1024(%[s],%[b],4), %k[b]\n\t"
            "movl 2048(%[s],%[c],4), %k[c]\n\t"
            "movl 3072(%[s],%[d],4), %k[d]\n\t"
            "addl %k[b], %k[a]\n\t"
            "xorl %k[c], %k[a]\n\t"
            "addl %k[d], %k[a]\n\t"
            "xorl %k[a], %k[y]"
            : [a] "=&r"(a), [b] "=&r"(b), [c] "=&Q"(c), [d] "=&r"(d), [y] "+r"(y)
            : [x] "Q"(x), [s] "r"(state.s.data()), [shift] "r"(24u),
              [field] "r"(0x0810u),  // BEXTR: 8 bits from bit 16
              "m"(state.s));
        return;
    }
#endif
    y ^= ((state.s[0][x >> 24] + state.s[1][(x >> 16) & 0xff]) ^ state.s[2][(x >> 8) & 0xff]) +
         state.s[3][x & 0xff];
}

// The 16 rounds, on halves that already hold left XOR P[0] and right XOR
// P[1]. On return `r` holds the result's left half XOR P[17] and `l` its
// right half XOR `fold`. Each half takes its P word before F is known, which
// keeps that XOR off the chain; `fold` lets a caller put the next block's
// P[1] in early the same way.
template <bool bmi>
[[gnu::always_inline]] inline void blowfish_rounds(const blowfish_state& state, uint32_t& l, uint32_t& r,
                                                   uint32_t fold)
{
#pragma GCC unroll 8
    for (int i = 1; i < 17; i += 2) {
        blowfish_round<bmi>(state, l, r);
        l ^= i + 1 < 16 ? state.p[i + 1] : state.p[16] ^ fold;
        blowfish_round<bmi>(state, r, l);
        if (i + 2 < 17)
            r ^= state.p[i + 2];
    }
}

// One 64-bit block, as two words, encrypted in place.
template <bool bmi = false>
[[gnu::always_inline]] inline void blowfish_encrypt(const blowfish_state& state, uint32_t& left, uint32_t& right)
{
    uint32_t l = left ^ state.p[0];
    uint32_t r = right ^ state.p[1];
    blowfish_rounds<bmi>(state, l, r, 0);
    left = r ^ state.p[17];
    right = l;
}

// Folds 18 words of `key`, read cyclically, into the P-array.
[[gnu::always_inline]] inline void blowfish_mix_key(blowfish_state& state, std::span<const uint8_t> key)
{
    size_t position = 0;
    for (auto& word : state.p)
        word ^= stream_word(key, position);
}

// The plain key schedule step: the key into P, then P and the S-boxes
// replaced in order by a chain of encryptions starting from a zero block.
template <bool bmi = false>
[[gnu::always_inline]] inline void expand_plain(blowfish_state& state, std::span<const uint8_t> key)
{
    blowfish_mix_key(state, key);
    uint32_t left = 0, right = 0;
    for (size_t i = 0; i < state.p.size(); i += 2) {
        blowfish_encrypt<bmi>(state, left, right);
        state.p[i] = left;
        state.p[i + 1] = right;
    }
    // P stays as it is from here on, so what passes from one block to the
    // next can take its P words early: the next left half gets P[17] XOR
    // P[0] in one XOR, the next right half its P[1] inside the rounds. The
    // stored words are the same.
    const uint32_t last = state.p[17];
    const uint32_t join = state.p[17] ^ state.p[0];
    const uint32_t first = state.p[1];
    uint32_t l = left ^ state.p[0];
    uint32_t r = right ^ first;
    for (auto& box : state.s) {
        for (size_t k = 0; k < box.size(); k += 2) {
            blowfish_rounds<bmi>(state, l, r, first);
            box[k] = r ^ last;
            box[k + 1] = l ^ first;
            const uint32_t next = r ^ join;
            r = l;
            l = next;
        }
    }
}

// The salted step: as the plain one, but each block is first XORed with the
// next two words of `data`, read cyclically through all 521 blocks.
template <bool bmi = false>
inline void expand_salted(blowfish_state& state, std::span<const uint8_t> data, std::span<const uint8_t> key)
{
    blowfish_mix_key(state, key);
    size_t position = 0;
    uint32_t left = 0, right = 0;
    for (size_t i = 0; i < state.p.size(); i += 2) {
        left ^= stream_word(data, position);
        right ^= stream_word(data, position);
        blowfish_encrypt<bmi>(state, left, right);
        state.p[i] = left;
        state.p[i + 1] = right;
    }
    for (auto& box : state.s) {
        for (size_t k = 0; k < box.size(); k += 2) {
            left ^= stream_word(data, position);
            right ^= stream_word(data, position);
            blowfish_encrypt<bmi>(state, left, right);
            box[k] = left;
            box[k + 1] = right;
        }
    }
}

}  // namespace kivo
