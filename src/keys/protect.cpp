#include "keys/protect.hpp"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/readpassphrase.h>
#include <sodium.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"
#include "host/run_files.hpp"
#include "host/terminal.hpp"
#include "keys/armor.hpp"
#include "keys/bcrypt_pbkdf.hpp"

namespace kivo {

namespace {

// A typed passphrase: at most 1023 bytes and a terminating zero. The whole
// 1024 bytes are locked and wiped when it goes out of scope, whichever way
// that is.
using passphrase = locked<std::array<char, 1024>>;

// Standard input when it is a regular file, which may be an input's.
bool stdin_is_regular(struct stat& st)
{
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

void read_passphrase(const char* prompt, passphrase& buffer, int flags)
{
    // Without a controlling terminal the library falls back to standard
    // input and leaves its echo alone. When that is a terminal, a passphrase
    // typed there would show on the screen: echo goes off here instead, and
    // the line end that the unechoed Enter did not show goes where the prompt
    // went.
    if (flags == 0 && ::isatty(STDIN_FILENO) && !has_controlling_terminal()) {
        bool read;
        {
            echo_off quiet(STDIN_FILENO);
            read = ::readpassphrase(prompt, buffer->data(), buffer->size(), flags) != nullptr;
        }
        (void)!::write(STDERR_FILENO, "\n", 1);
        if (!read)
            fail(KIVO_E_CANCELED, "unable to read passphrase");
        return;
    }
    // Standard input that is a regular file, when the passphrase is to be
    // asked on the terminal, is the file of an input of the run: named "-",
    // or the same file as one named. Without a terminal the library would
    // take the passphrase from it, the first line of the data or of a key;
    // nobody can be asked, so the prompt goes to standard error and the
    // passphrase is empty, as where the data has used standard input up.
    struct stat in;
    if (flags == 0 && stdin_is_regular(in)) {
        if (!has_controlling_terminal()) {
            (void)!::write(STDERR_FILENO, prompt, std::strlen(prompt));
            buffer->data()[0] = '\0';
            return;
        }
        flags = RPP_REQUIRE_TTY;
    }
    bool read;
    if ((flags & RPP_STDIN) == 0) {
        // On the controlling terminal, a signal that the library does not
        // catch still finds the terminal's mode to put back.
        controlling_terminal_kept kept;
        read = ::readpassphrase(prompt, buffer->data(), buffer->size(), flags) != nullptr;
    } else {
        read = ::readpassphrase(prompt, buffer->data(), buffer->size(), flags) != nullptr;
    }
    if (!read)
        fail(KIVO_E_CANCELED, "unable to read passphrase");
}

// A new passphrase piped on standard input, read as the raw line it is. The
// library would cut it silently at a zero byte, a carriage return or 1023
// bytes, sealing the key under less than the script meant; here such a line
// is refused instead. One carriage return just before the line end is a CR LF
// line end and is dropped, as it always was.
void read_new_passphrase_line(passphrase& buffer)
{
    char* line = buffer->data();
    const size_t room = buffer->size();  // 1023 bytes, then a carriage return
    size_t length = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0)
            fail(KIVO_E_CANCELED, "unable to read passphrase");  // EINTR included, as every read of the program
        if (n == 0 || c == '\n')
            break;
        if (length == room)
            fail(KIVO_E_REFUSED, "new passphrase is longer than 1023 bytes");
        line[length++] = c;
    }
    if (length > 0 && line[length - 1] == '\r')
        --length;
    if (length == room)
        fail(KIVO_E_REFUSED, "new passphrase is longer than 1023 bytes");
    if (std::memchr(line, '\0', length))
        fail(KIVO_E_REFUSED, "new passphrase holds a zero byte");
    if (std::memchr(line, '\r', length))
        fail(KIVO_E_REFUSED, "new passphrase holds a carriage return");
    line[length] = '\0';
}

std::span<uint8_t, seckey_sealed_length> sealed_part(seckey& key)
{
    return bytes_of(key).subspan<seckey_sealed_offset, seckey_sealed_length>();
}

}  // namespace

bool stdin_is_free(std::initializer_list<const char*> inputs)
{
    struct stat in;
    const bool regular = stdin_is_regular(in);
    for (const char* path : inputs) {
        if (!path)
            continue;
        if (standard_stream(path, O_RDONLY) >= 0)
            return false;
        // By what it is: `kivo -E -m letter < letter` must not seal the
        // letter under its own first line.
        struct stat st;
        if (regular && ::stat(path, &st) == 0 && same_file(in.st_dev, in.st_ino, st))
            return false;
    }
    return true;
}

void derive_protection_key(std::span<const uint8_t, 16> salt, uint32_t rounds, bool allow_stdin, bool confirm,
                           std::span<uint8_t, 32> key)
{
    // Rounds 0 is a file made without a passphrase: nobody is asked.
    if (rounds == 0) {
        sodium_memzero(key.data(), key.size());
        return;
    }

    // Standard input is taken only when the caller allows it, it is not a
    // terminal, and it is none of the files read so far (a key file found by
    // default, which the caller could not name); otherwise the library asks
    // on the controlling terminal.
    struct stat in;
    bool from_stdin = allow_stdin && !::isatty(STDIN_FILENO) && !(stdin_is_regular(in) && is_run_input(in));
    int flags = from_stdin ? RPP_STDIN : 0;

    passphrase first;
    if (from_stdin && confirm)
        read_new_passphrase_line(first);
    else
        read_passphrase("passphrase: ", first, flags);
    if (first.get()[0] == '\0')
        fail(KIVO_E_CANCELED, "please provide a password");

    // A line from standard input has nobody to retype it, so only a
    // passphrase typed on the terminal is confirmed.
    if (confirm && !from_stdin) {
        passphrase second;
        read_passphrase("confirm passphrase: ", second, flags);
        if (std::strcmp(first->data(), second->data()) != 0)
            fail(KIVO_E_CANCELED, "passwords don't match");
    }

    size_t length = std::strlen(first->data());
    std::span<const uint8_t> pass(reinterpret_cast<const uint8_t*>(first->data()), length);
    if (bcrypt_pbkdf(pass, salt, key, rounds) == -1)
        fail(KIVO_E_INTERNAL, "bcrypt pbkdf");
}

void seal_secret_key(seckey& key, uint32_t rounds)
{
    store_be32(key.kdfrounds, rounds);
    randombytes_buf(key.salt.data(), key.salt.size());

    locked<std::array<uint8_t, 32>> protection;
    derive_protection_key(key.salt, rounds, true, true, protection.get());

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

void open_secret_key(seckey& key, bool allow_stdin)
{
    locked<std::array<uint8_t, 32>> protection;
    derive_protection_key(key.salt, load_be32(key.kdfrounds), allow_stdin, false, protection.get());

    auto sealed = sealed_part(key);
    int opened = crypto_secretbox_open_detached(sealed.data(), sealed.data(), key.tag.data(), sealed.size(),
                                                key.nonce.data(), protection->data());
    protection.wipe();
    if (opened != 0)
        fail(KIVO_E_PASSPHRASE, "sym decryption failed");
}

void unlock_secret_key(const char* path, seckey& key, identity* ident, bool allow_stdin)
{
    identity unwanted;
    read_secret_key(path, key, ident ? *ident : unwanted);
    open_secret_key(key, allow_stdin);
}

}  // namespace kivo
