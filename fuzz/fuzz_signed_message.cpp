// The signed-message reader, in memory, and then the whole embedded
// verification of what it accepts: against alice's key named as a file, and
// against the keyring entry of the identity the message carries. The input
// is also a message to embed: the check made before signing must accept it
// exactly when the signed message written of it parses back to it.

#include <cstring>

#include "host/files.hpp"
#include "host/output_file.hpp"
#include "host/run_files.hpp"

#include "fuzz_support.hpp"
#include "sign/signed_message.hpp"
#include "sign/verify.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {
std::string message_path;
std::string embedded_path;
std::string alice_pub;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    message_path = kivo_fuzz::scratch_path("signed");
    embedded_path = kivo_fuzz::scratch_path("embedded");
    alice_pub = kivo_fuzz::test_key("alice.pub");
    kivo_fuzz::home_with_keyring();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        const sig placeholder{};
        std::span<const uint8_t> message(data, size);
        bool accepted = succeeds([&] { check_signed_message(message, "alice", "m"); });
        // Each input is a run of its own: the file embedded last time is no
        // input of this one.
        detail::reset_run_files();
        {
            output_file out(embedded_path.c_str(), output_kind::replace);
            write_signed_message(out, message, "alice", placeholder);
            out.commit();
        }
        heap_buffer written = read_all(embedded_path.c_str(), secrecy::none);
        signed_message back;
        bool reads_back =
            succeeds([&] { parse_signed_message(written.text(), "embedded", back); }) && back.message.size() == size &&
            std::memcmp(back.message.data(), data, size) == 0;
        FUZZ_CHECK(accepted == reads_back);
    }

    // The reader sees the file as text, which ends at its first zero byte.
    std::string file(reinterpret_cast<const char*>(data), size);
    std::string_view text(file.c_str());

    // Filled with a pattern first, so that a field the parser leaves unset
    // shows. (Every field is trivially copyable; the cast says so to g++.)
    signed_message parsed;
    std::memset(static_cast<void*>(&parsed), 0x55, sizeof parsed);
    if (!succeeds([&] { parse_signed_message(text, "signed", parsed); }))
        return 0;

    // The message lies in the text, just after the BEGIN line, and the
    // SIGNATURE marker follows it at once.
    auto* base = reinterpret_cast<const uint8_t*>(text.data());
    FUZZ_CHECK(parsed.message.data() == base + signed_message_begin.size());
    size_t end = signed_message_begin.size() + parsed.message.size();
    FUZZ_CHECK(end + signed_message_signature.size() <= text.size());
    FUZZ_CHECK(text.substr(end, signed_message_signature.size()) == signed_message_signature);
    size_t ident = strnlen(parsed.ident.text, sizeof parsed.ident.text);
    FUZZ_CHECK(ident >= 1 && ident <= 63);

    kivo_fuzz::put_file(message_path, data, size);
    succeeds([&] {
        verify_message({.sigfile_path = message_path, .pubkey_path = alice_pub.c_str(), .quiet = true});
    });
    succeeds([&] { verify_message({.sigfile_path = message_path, .quiet = true}); });
    return 0;
}
