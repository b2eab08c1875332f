#include "keys/passphrase.hpp"

#include <cstring>

#include <sodium.h>

#include "base/failure.hpp"
#include "keys/bcrypt_pbkdf.hpp"

namespace kivo {

namespace {

// The longest passphrase kept whole: the command's line buffer of 1024 bytes
// less its terminating zero.
constexpr size_t longest_passphrase = 1023;

}  // namespace

void ask_passphrase(const passphrase_source& source, int purpose, passphrase_buffer& buffer, size_t& length)
{
    if (!source.fn)
        fail(KIVO_E_ARGUMENT, "no passphrase callback");
    char* text = buffer->data();
    const size_t cap = buffer->size();
    size_t given = 0;
    // The buffer is wiped on the way out by its owner; what the callback
    // leaves in it on a refusal goes with it.
    if (source.fn(source.ctx, purpose, text, cap, &given) != 0)
        fail(KIVO_E_CANCELED, "passphrase declined");
    if (given > cap)
        fail(KIVO_E_ARGUMENT, "passphrase callback set a length beyond its buffer");

    if (purpose == KIVO_PASSPHRASE_NEW) {
        // A new passphrase seals under exactly its bytes; one that no line
        // read back could give again would seal a key or a message for
        // good, so it is refused rather than cut.
        if (given == 0)
            fail(KIVO_E_REFUSED, "please provide a password");
        if (given > longest_passphrase)
            fail(KIVO_E_REFUSED, "new passphrase is longer than 1023 bytes");
        if (std::memchr(text, '\0', given))
            fail(KIVO_E_REFUSED, "new passphrase holds a zero byte");
        if (std::memchr(text, '\r', given))
            fail(KIVO_E_REFUSED, "new passphrase holds a carriage return");
        if (std::memchr(text, '\n', given))
            fail(KIVO_E_REFUSED, "new passphrase holds a line feed");
    } else {
        // As a line read by the command: its first 1023 bytes at most, up
        // to a zero byte or a line end.
        size_t kept = given < longest_passphrase ? given : longest_passphrase;
        for (size_t i = 0; i < kept; ++i) {
            if (text[i] == '\0' || text[i] == '\r' || text[i] == '\n') {
                kept = i;
                break;
            }
        }
        given = kept;
        if (given == 0)
            fail(KIVO_E_REFUSED, "please provide a password");
    }
    text[given] = '\0';
    length = given;
}

void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, std::span<const uint8_t> passphrase,
                           std::span<uint8_t, 32> key)
{
    // Rounds 0 is a file made without a passphrase.
    if (rounds == 0) {
        sodium_memzero(key.data(), key.size());
        return;
    }
    // With a passphrase of at least one byte and a salt of 16, bcrypt_pbkdf
    // fails only for want of memory.
    if (bcrypt_pbkdf(passphrase, salt, key, rounds) == -1)
        fail(KIVO_E_NOMEM, "bcrypt pbkdf");
}

void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, const passphrase_source& source,
                           int purpose, std::span<uint8_t, 32> key)
{
    if (rounds == 0) {
        derive_protection_key(salt, 0, std::span<const uint8_t>(), key);
        return;
    }
    passphrase_buffer passphrase;
    size_t length = 0;
    ask_passphrase(source, purpose, passphrase, length);
    derive_protection_key(salt, rounds, std::span(reinterpret_cast<const uint8_t*>(passphrase->data()), length), key);
}

}  // namespace kivo
