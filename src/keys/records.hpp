// The fixed binary records of kivo's keys and signatures. Every field is an
// array of bytes at a fixed offset, with no gaps; the only integer,
// `kdfrounds`, is big-endian. Records are told apart by their exact size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace kivo {

using fingerprint_t = std::array<uint8_t, 8>;

// A public key as stored in a key file: 76 bytes, all in clear.
struct pubkey {
    std::array<uint8_t, 2> sigalg;       // "Ed"
    std::array<uint8_t, 2> encalg;       // "CS"
    fingerprint_t fingerprint;           // shared with the secret key of the pair
    std::array<uint8_t, 32> sigkey;      // Ed25519 public key
    std::array<uint8_t, 32> enckey;      // Curve25519 public key
};
static_assert(sizeof(pubkey) == 76 && alignof(pubkey) == 1);
static_assert(offsetof(pubkey, sigalg) == 0 && offsetof(pubkey, encalg) == 2 &&
              offsetof(pubkey, fingerprint) == 4 && offsetof(pubkey, sigkey) == 12 &&
              offsetof(pubkey, enckey) == 44);

// A secret key: bytes 0..75 in clear, `sigkey` and `enckey` (the 96 bytes
// from offset 76) sealed at rest by a secret box under the protection key.
struct seckey {
    std::array<uint8_t, 2> sigalg;       // "Ed"
    std::array<uint8_t, 2> encalg;       // "CS"
    std::array<uint8_t, 2> symalg;       // "SP"
    std::array<uint8_t, 2> kdfalg;       // "BK", the only value unlocked
    fingerprint_t fingerprint;
    std::array<uint8_t, 4> kdfrounds;    // big-endian; 0: no passphrase
    std::array<uint8_t, 16> salt;
    std::array<uint8_t, 24> nonce;
    std::array<uint8_t, 16> tag;
    std::array<uint8_t, 64> sigkey;      // Ed25519 secret key (seed, public key)
    std::array<uint8_t, 32> enckey;      // Curve25519 secret key
};
static_assert(sizeof(seckey) == 172 && alignof(seckey) == 1);
static_assert(offsetof(seckey, sigalg) == 0 && offsetof(seckey, encalg) == 2 &&
              offsetof(seckey, symalg) == 4 && offsetof(seckey, kdfalg) == 6 && offsetof(seckey, fingerprint) == 8 &&
              offsetof(seckey, kdfrounds) == 16 && offsetof(seckey, salt) == 20 &&
              offsetof(seckey, nonce) == 36 && offsetof(seckey, tag) == 60 &&
              offsetof(seckey, sigkey) == 76 && offsetof(seckey, enckey) == 140);
constexpr size_t seckey_sealed_offset = offsetof(seckey, sigkey);
constexpr size_t seckey_sealed_length = sizeof(seckey) - seckey_sealed_offset;  // 96

// A detached signature: 74 bytes.
struct sig {
    std::array<uint8_t, 2> sigalg;       // "Ed"
    fingerprint_t fingerprint;           // of the signing key pair
    std::array<uint8_t, 64> signature;   // Ed25519 signature of the whole message
};
static_assert(sizeof(sig) == 74 && alignof(sig) == 1);
static_assert(offsetof(sig, sigalg) == 0 && offsetof(sig, fingerprint) == 2 && offsetof(sig, signature) == 10);

template <size_t N>
void set_tag(std::array<uint8_t, N>& field, const char (&text)[N + 1])
{
    for (size_t i = 0; i < N; ++i)
        field[i] = static_cast<uint8_t>(text[i]);
}

}  // namespace kivo
