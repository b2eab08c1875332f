/*
 * Decrypts and encrypts the last 96 bytes of a seckey record in place with libsodium's secretbox.
 * parse_secret_key fills the record from text; open_secret_key then rebuilds the protection key
 * from the salt and rounds stored there, which seal_secret_key writes along with nonce and tag.
 */
#include "keys/protect.hpp"

#include <array>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "keys/armor.hpp"

namespace kivo {

namespace {

// One box covers both private keys: 64 bytes of sigkey and 32 of enckey, adjacent from offset 76.
std::span<uint8_t, seckey_sealed_length> sealed_part(seckey& key)
{
    return bytes_of(key).subspan<seckey_sealed_offset, seckey_sealed_length>();
}

}  // namespace

void parse_secret_key(std::span<const uint8_t> text, const char* name, seckey& key, identity& ident)
{
    parse_armored_block(text, name, bytes_of(key), ident);
    if (key.kdfalg[0] != 'B' || key.kdfalg[1] != 'K')
        fail(KIVO_E_FORMAT, "unsupported KDF");
}

bool sealed(const seckey& key)
{
    // Opening leaves kdfrounds unchanged, so this stays true for a record already opened.
    return load_be32(key.kdfrounds) != 0;
}

void open_secret_key(seckey& key, const passphrase_source& source)
{
    locked<std::array<uint8_t, 32>> protection;
    derive_protection_key(key.salt, load_be32(key.kdfrounds), source, KIVO_PASSPHRASE_UNLOCK, protection.get());

    // The box is checked before anything is written: a wrong passphrase
    // leaves the sealed halves as they were.
    auto sealed = sealed_part(key);
    int opened = crypto_secretbox_open_detached(sealed.data(), sealed.data(), key.tag.data(), sealed.size(),
                                                key.nonce.data(), protection->data());
    // Wiped before the result is tested, since fail throws.
    protection.wipe();
    if (opened != 0)
        fail(KIVO_E_PASSPHRASE, "sym decryption failed");
}

void seal_secret_key(seckey& key, uint32_t rounds, const passphrase_source& source)
{
    store_be32(key.kdfrounds, rounds);
    // The derivation below reads this salt, so it must be drawn first.
    randombytes_buf(key.salt.data(), key.salt.size());

    locked<std::array<uint8_t, 32>> protection;
    // If this throws, rounds and salt are already replaced but the halves are still clear.
    derive_protection_key(key.salt, rounds, source, KIVO_PASSPHRASE_NEW, protection.get());

    randombytes_buf(key.nonce.data(), key.nonce.size());
    auto sealed = sealed_part(key);
    crypto_secretbox_detached(sealed.data(), key.tag.data(), sealed.data(), sealed.size(), key.nonce.data(),
                              protection->data());
    protection.wipe();
}

}  // namespace kivo
