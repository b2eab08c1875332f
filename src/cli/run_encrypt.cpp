#include "cli/run_encrypt.hpp"

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "crypt/encrypt.hpp"
#include "host/files.hpp"
#include "host/output_file.hpp"
#include "cli/keyfiles.hpp"
#include "keys/protect.hpp"
#include "keys/records.hpp"

namespace kivo {

namespace {

// The whole message, wiped on every path: until it is encrypted in place it
// is the plaintext.
heap_buffer read_message(const char* path)
{
    return read_all(path, secrecy::secret);
}

encrypted_message_text with_passphrase(const encrypt_options& options, const passphrase_source& passphrase)
{
    heap_buffer message = read_message(options.message_path);
    return encrypt_with_passphrase(std::move(message), options.message_path, options.rounds, passphrase,
                                   options.binary);
}

encrypted_message_text with_static_key(const encrypt_options& options, const passphrase_source& passphrase)
{
    pubkey recipient;
    find_public_key(options.pubkey_path, options.ident, recipient);
    locked<seckey> sender;
    identity sender_ident;
    // The passphrase is asked before the message is read.
    unlock_secret_key(options.seckey_path, sender.get(), &sender_ident, passphrase);
    heap_buffer message = read_message(options.message_path);
    return encrypt_static(std::move(message), options.message_path, sender.get(), sender_ident.c_str(), recipient,
                          options.binary);
}

encrypted_message_text with_ephemeral_key(const encrypt_options& options, const passphrase_source& passphrase)
{
    heap_buffer message = read_message(options.message_path);
    pubkey recipient;
    find_public_key(options.pubkey_path, options.ident, recipient);
    locked<seckey> sender;
    identity sender_ident;
    // The identity that the container will carry is in the secret key
    // file's clear part: a container too large to read back is refused
    // before anyone is asked for a passphrase.
    read_secret_key(options.seckey_path, sender.get(), sender_ident);
    check_encrypted_message(sizeof(ephemeral_header), sender_ident.c_str(), message.size(), options.binary,
                            options.message_path);
    open_secret_key(sender.get(), passphrase);
    return encrypt_ephemeral(std::move(message), options.message_path, sender.get(), sender_ident.c_str(),
                             recipient, options.binary);
}

}  // namespace

void encrypt_message(const encrypt_options& options, const passphrase_source& passphrase)
{
    // Named before anything is read: a key file that is the output is
    // refused as soon as it is read, before any prompt; the message itself
    // may be replaced by its container.
    output_file out(options.encfile_path.c_str(), output_kind::replace);
    // Every key is wiped and every allocation made before the output is
    // opened, so that running out of memory leaves an existing one untouched.
    encrypted_message_text text = !options.pubkey_path && !options.ident ? with_passphrase(options, passphrase)
                                  : options.static_key                   ? with_static_key(options, passphrase)
                                                                         : with_ephemeral_key(options, passphrase);
    out.open();
    for (std::span<const uint8_t> piece : text.pieces())
        write_all(out.fd(), piece, out.path());
    out.commit();
}

}  // namespace kivo
