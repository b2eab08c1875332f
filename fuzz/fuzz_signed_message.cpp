// The signed-message reader, on memory, and then the whole embedded
// verification of what it accepts: against alice's key named as a file, and
// against the keyring entry of the identity the message carries. The input
// is also a message to embed: the check made before signing must accept it
// exactly when the signed message made of it parses back to it.

#include <cstring>
#include <string>

#include "cli/run_verify.hpp"
#include "fuzz_support.hpp"
#include "sign/signed_message.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {
std::string message_path;
std::string alice_pub;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    message_path = kivo_fuzz::scratch_path("signed");
    alice_pub = kivo_fuzz::test_key("alice.pub");
    kivo_fuzz::home_with_keyring();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    {
        const sig placeholder{};
        bool accepted = succeeds([&] { check_signed_message(input, "alice", "m"); });
        std::string written;
        for (std::span<const uint8_t> piece : signed_message_pieces(input, "alice", placeholder).pieces())
            written.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        signed_message back;
        bool reads_back =
            succeeds([&] {
                parse_signed_message({reinterpret_cast<const uint8_t*>(written.data()), written.size()}, "embedded",
                                     back);
            }) &&
            back.message.size() == size && std::memcmp(back.message.data(), data, size) == 0;
        FUZZ_CHECK(accepted == reads_back);
    }

    // The reader is given the input where it lies, exactly its size: it ends
    // the text at its first zero byte and reads nothing past the end.
    signed_message parsed;
    // Filled with a pattern first, so that a field the parser leaves unset
    // shows. (Every field is trivially copyable; the cast says so to g++.)
    std::memset(static_cast<void*>(&parsed), 0x55, sizeof parsed);
    if (!succeeds([&] { parse_signed_message(input, "signed", parsed); }))
        return 0;

    // The message lies in the text, just after the BEGIN line, and the
    // SIGNATURE marker follows it at once, before any zero byte.
    const size_t text = strnlen(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(parsed.message.data() == data + signed_message_begin.size());
    size_t end = signed_message_begin.size() + parsed.message.size();
    FUZZ_CHECK(end + signed_message_signature.size() <= text);
    FUZZ_CHECK(std::memcmp(data + end, signed_message_signature.data(), signed_message_signature.size()) == 0);
    size_t ident = strnlen(parsed.ident.text, sizeof parsed.ident.text);
    FUZZ_CHECK(ident >= 1 && ident <= 63);

    kivo_fuzz::put_file(message_path, data, size);
    succeeds([&] {
        verify_message({.sigfile_path = message_path, .pubkey_path = alice_pub.c_str(), .quiet = true});
    });
    succeeds([&] { verify_message({.sigfile_path = message_path, .quiet = true}); });
    return 0;
}
