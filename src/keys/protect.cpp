#include "keys/protect.hpp"

#include <array>
#include <string>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "host/files.hpp"
#include "keys/armor.hpp"

namespace kivo {

namespace {

std::span<uint8_t, seckey_sealed_length> sealed_part(seckey& key)
{
    return bytes_of(key).subspan<seckey_sealed_offset, seckey_sealed_length>();
}

}  // namespace

void seal_secret_key(seckey& key, uint32_t rounds, const passphrase_source& source)
{
    store_be32(key.kdfrounds, rounds);
    randombytes_buf(key.salt.data(), key.salt.size());

    locked<std::array<uint8_t, 32>> protection;
    derive_protection_key(key.salt, rounds, source, KIVO_PASSPHRASE_NEW, protection.get());

    randombytes_buf(key.nonce.data(), key.nonce.size());
    auto sealed = sealed_part(key);
    crypto_secretbox_detached(sealed.data(), key.tag.data(), sealed.data(), sealed.size(), key.nonce.data(),
                              protection->data());
    protection.wipe();
}

void read_secret_key(const char* path, seckey& key, identity& ident)
{
    std::string default_seckey;
    if (!path) {
        default_seckey = default_path("seckey");
        path = default_seckey.c_str();
    }

    // The file is read and its kind checked before anyone is asked: a
    // missing or foreign file fails without a prompt.
    read_armored_block(path, bytes_of(key), ident);
    if (key.kdfalg[0] != 'B' || key.kdfalg[1] != 'K')
        fail(KIVO_E_FORMAT, "unsupported KDF");
}

void open_secret_key(seckey& key, const passphrase_source& source)
{
    locked<std::array<uint8_t, 32>> protection;
    derive_protection_key(key.salt, load_be32(key.kdfrounds), source, KIVO_PASSPHRASE_UNLOCK, protection.get());

    auto sealed = sealed_part(key);
    int opened = crypto_secretbox_open_detached(sealed.data(), sealed.data(), key.tag.data(), sealed.size(),
                                                key.nonce.data(), protection->data());
    protection.wipe();
    if (opened != 0)
        fail(KIVO_E_PASSPHRASE, "sym decryption failed");
}

void unlock_secret_key(const char* path, seckey& key, identity* ident, const passphrase_source& source)
{
    identity unwanted;
    read_secret_key(path, key, ident ? *ident : unwanted);
    open_secret_key(key, source);
}

}  // namespace kivo
