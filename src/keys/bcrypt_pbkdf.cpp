#include "keys/bcrypt_pbkdf.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include <sodium.h>

#include "base/bytes.hpp"
#include "base/locked.hpp"
#include "base/wiped.hpp"
#include "keys/blowfish.hpp"

namespace kivo {

namespace {

using digest = std::array<uint8_t, crypto_hash_sha512_BYTES>;
using block = std::array<uint8_t, 32>;

constexpr size_t max_salt_length = size_t{1} << 20;
constexpr size_t max_key_length = 32 * sizeof(block);

// Encrypted 64 times at the end of every core hash, read big-endian.
constexpr std::array<uint8_t, 32> constant_text = {
    'O', 'x', 'y', 'c', 'h', 'r', 'o', 'm', 'a', 't', 'i', 'c', 'B', 'l', 'o', 'w',
    'f', 'i', 's', 'h', 'S', 'w', 'a', 't', 'D', 'y', 'n', 'a', 'm', 'i', 't', 'e',
};

// The expensive part: a fresh Blowfish state keyed once with both digests and
// then 128 times alternately with each, then the constant text encrypted
// under it. The result words are written least significant byte first.
template <bool bmi>
void core_hash(const digest& pass_digest, const digest& salt_digest, block& out)
{
    wiped<blowfish_state> state;
    state.get() = blowfish_initial;
    expand_salted<bmi>(state.get(), salt_digest, pass_digest);
    for (int i = 0; i < 64; ++i) {
        expand_plain<bmi>(state.get(), salt_digest);
        expand_plain<bmi>(state.get(), pass_digest);
    }

    wiped<std::array<uint32_t, 8>> words;
    auto& c = words.get();
    size_t position = 0;
    for (auto& word : c)
        word = stream_word(constant_text, position);
    for (int i = 0; i < 64; ++i)
        for (size_t j = 0; j < c.size(); j += 2)
            blowfish_encrypt<bmi>(state.get(), c[j], c[j + 1]);

    for (size_t i = 0; i < c.size(); ++i)
        for (size_t b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<uint8_t>(c[i] >> (8 * b));
}

using core_hash_routine = void (*)(const digest&, const digest&, block&);

}  // namespace

int bcrypt_pbkdf(std::span<const uint8_t> pass, std::span<const uint8_t> salt, std::span<uint8_t> key,
                 uint32_t rounds, blowfish_variant variant)
{
    if (rounds == 0 || pass.empty() || salt.empty() || salt.size() > max_salt_length || key.empty() ||
        key.size() > max_key_length || !can_run(variant))
        return -1;

    // The salt followed by the big-endian number of the block being made.
    const size_t counted_length = salt.size() + 4;
    std::unique_ptr<uint8_t[]> counted_salt(new (std::nothrow) uint8_t[counted_length]());
    if (!counted_salt)
        return -1;
    std::copy(salt.begin(), salt.end(), counted_salt.get());

    // Key bytes are spread over the blocks: block `count` supplies bytes
    // count - 1, count - 1 + stride, ... so that no block alone makes a
    // run of the key.
    const size_t stride = (key.size() + sizeof(block) - 1) / sizeof(block);
    size_t amount = (key.size() + stride - 1) / stride;

    if (variant == blowfish_variant::faster)
        variant = faster_variant();
    const core_hash_routine hash = variant == blowfish_variant::bmi ? core_hash<true> : core_hash<false>;
    // What stands for the passphrase and the key being made lives in locked
    // memory for the whole derivation. The Blowfish state of one core hash
    // stays on the stack: it is made and wiped 42 times a derivation, too
    // often for memory of its own each time.
    locked<digest> pass_digest;
    crypto_hash_sha512(pass_digest->data(), pass.data(), pass.size());

    locked<digest> salt_digest;
    locked<block> t;
    locked<block> out;
    size_t remaining = key.size();
    for (uint32_t count = 1; remaining > 0; ++count) {
        uint8_t* number = counted_salt.get() + salt.size();
        store_be32(number, count);
        crypto_hash_sha512(salt_digest->data(), counted_salt.get(), counted_length);

        hash(pass_digest.get(), salt_digest.get(), t.get());
        out.get() = t.get();
        for (uint32_t round = 1; round < rounds; ++round) {
            // Each round hashes the previous core hash alone, not the sum.
            crypto_hash_sha512(salt_digest->data(), t->data(), t->size());
            hash(pass_digest.get(), salt_digest.get(), t.get());
            for (size_t i = 0; i < out->size(); ++i)
                out.get()[i] ^= t.get()[i];
        }

        amount = std::min(amount, remaining);
        size_t stored = 0;
        for (size_t i = 0; i < amount; ++i) {
            const size_t dest = i * stride + (count - 1);
            if (dest >= key.size())
                break;
            key[dest] = out.get()[i];
            ++stored;
        }
        remaining -= stored;
    }
    return 0;
}

}  // namespace kivo
