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

[[gnu::always_inline]] inline uint32_t blowfish_f(const blowfish_state& state, uint32_t x)
{
    return ((state.s[0][x >> 24] + state.s[1][(x >> 16) & 0xff]) ^ state.s[2][(x >> 8) & 0xff]) +
           state.s[3][x & 0xff];
}

// One 64-bit block, as two words, encrypted in place in 16 rounds. Each
// round folds the next P word into the other half before F is known, which
// keeps that XOR off the chain of dependent S-box lookups.
[[gnu::always_inline]] inline void blowfish_encrypt(const blowfish_state& state, uint32_t& left, uint32_t& right)
{
    uint32_t l = left ^ state.p[0];
    uint32_t r = right;
#pragma GCC unroll 8
    for (int i = 1; i < 17; i += 2) {
        r ^= state.p[i] ^ blowfish_f(state, l);
        l ^= state.p[i + 1] ^ blowfish_f(state, r);
    }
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
[[gnu::always_inline]] inline void expand_plain(blowfish_state& state, std::span<const uint8_t> key)
{
    blowfish_mix_key(state, key);
    uint32_t left = 0, right = 0;
    for (size_t i = 0; i < state.p.size(); i += 2) {
        blowfish_encrypt(state, left, right);
        state.p[i] = left;
        state.p[i + 1] = right;
    }
    for (auto& box : state.s) {
        for (size_t k = 0; k < box.size(); k += 2) {
            blowfish_encrypt(state, left, right);
            box[k] = left;
            box[k + 1] = right;
        }
    }
}

// The salted step: as the plain one, but each block is first XORed with the
// next two words of `data`, read cyclically through all 521 blocks.
inline void expand_salted(blowfish_state& state, std::span<const uint8_t> data, std::span<const uint8_t> key)
{
    blowfish_mix_key(state, key);
    size_t position = 0;
    uint32_t left = 0, right = 0;
    for (size_t i = 0; i < state.p.size(); i += 2) {
        left ^= stream_word(data, position);
        right ^= stream_word(data, position);
        blowfish_encrypt(state, left, right);
        state.p[i] = left;
        state.p[i + 1] = right;
    }
    for (auto& box : state.s) {
        for (size_t k = 0; k < box.size(); k += 2) {
            left ^= stream_word(data, position);
            right ^= stream_word(data, position);
            blowfish_encrypt(state, left, right);
            box[k] = left;
            box[k + 1] = right;
        }
    }
}

}  // namespace kivo
