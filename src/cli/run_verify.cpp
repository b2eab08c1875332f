#include "cli/run_verify.hpp"

#include <cstdio>

#include "base/failure.hpp"
#include "host/files.hpp"
#include "cli/keyfiles.hpp"
#include "keys/records.hpp"
#include "sign/signed_message.hpp"
#include "sign/verify.hpp"

namespace kivo {

namespace {

// A line that cannot be written is a failure: a caller that reads the line
// must not take its absence for anything but an error.
void report_verified(bool quiet)
{
    if (quiet)
        return;
    if (std::puts("Signature Verified") == EOF || std::fflush(stdout) == EOF)
        fail_sys(KIVO_E_SYSTEM, "write to %s", "-");
}

}  // namespace

void verify_message(const verify_options& options)
{
    const char* sigfile_path = options.sigfile_path.c_str();
    pubkey key;
    if (options.message_path) {
        // Detached: the message is every byte of its file, zero bytes included.
        heap_buffer message = read_all(options.message_path, secrecy::none);
        sig signature;
        identity ident;
        {
            // Read as every armored block is, as a key file that may hold a secret.
            heap_buffer text = read_all(sigfile_path, secrecy::secret, input_role::key);
            parse_signature(text.span(), sigfile_path, signature, ident);
        }
        find_public_key(options.pubkey_path, wanted_signer(options.signer, ident.c_str()), key);
        check_signature(signature, message.span(), key);
    } else {
        // Embedded: the message is verified where it lies in the file buffer.
        heap_buffer file = read_all(sigfile_path, secrecy::none);
        signed_message parsed;
        parse_signed_message(file.span(), sigfile_path, parsed);
        find_public_key(options.pubkey_path, wanted_signer(options.signer, parsed.ident.c_str()), key);
        check_signature(parsed.signature, parsed.message, key);
    }
    report_verified(options.quiet);
}

}  // namespace kivo
