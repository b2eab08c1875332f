#include "cli/run_generate.hpp"

#include <cstdlib>
#include <string>

#include "host/files.hpp"
#include "host/output_file.hpp"
#include "host/signals.hpp"
#include "keys/keygen.hpp"

namespace kivo {

void generate_keys(const generate_options& options, const passphrase_source& passphrase)
{
    const char* ident = options.ident;
    if (!ident)
        ident = std::getenv("USER");
    if (!ident)
        ident = "unknown";
    // A key pair whose files name somebody else, cannot be read at all, or
    // hold a byte that a report escapes is refused before the key directory,
    // the terminal or any file is used.
    check_ident(ident);

    // The key directory and the default paths are settled before any key
    // exists and before the prompt, so an unusable directory asks nothing.
    // The front end lets through both paths or neither.
    std::string seckey_path, pubkey_path;
    if (options.seckey_path) {
        seckey_path = options.seckey_path;
        pubkey_path = options.pubkey_path;
    } else {
        make_key_directory();
        seckey_path = default_path("seckey");
        pubkey_path = default_path("pubkey");
    }

    // The passphrase is read and confirmed before any key file is opened:
    // an empty or mistyped one leaves nothing behind.
    key_pair_text pair = generate_key_pair(ident, options.rounds, passphrase);

    // The secret key file is placed first, so that an existing one stops the
    // run before the public key is written; it stays only once the public
    // key file stands too, so a failed run leaves a whole pair or nothing.
    output_file secret_file(seckey_path.c_str(), output_kind::new_file, 0600);
    secret_file.open();
    write_all(secret_file.fd(), pair.seckey_text.data(), pair.seckey_text.size(), secret_file.path());
    secret_file.place();
    pair.seckey_text.wipe();

    output_file public_file(pubkey_path.c_str(), output_kind::new_file, 0666);
    public_file.open();
    write_all(public_file.fd(), pair.pubkey_text.data(), pair.pubkey_text.size(), public_file.path());
    // Both names stay, or a signal takes both: none comes between the two.
    signals_held held;
    public_file.commit();
    secret_file.commit();
}

}  // namespace kivo
