// The signed-message reader, on memory, through the library's calls: the
// input is verified as a signed message (kivo_verify_signed) against alice's
// key and against the keyring entry of the identity it carries, and as a
// detached signature file (kivo_verify) of the seeds' message. What the
// calls accept must agree with the reader's own parse. The input is also a
// message to embed: the check made before signing must accept it exactly
// when the signed message made of it parses back to it.

#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "kivo.h"
#include "sign/signed_message.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

kivo_pubkey* alice = nullptr;
kivo_keyring* ring = nullptr;
const std::string letter = "Meet me at noon.\n";  // what the seeds sign

// A file of fuzz/keys, read whole by the library's own helper.
kivo_buf key_file(const char* name)
{
    kivo_buf text = {};
    if (kivo_file_read(kivo_fuzz::test_key(name).c_str(), &text, nullptr) != KIVO_OK)
        std::abort();
    return text;
}

// A status that verification may return for any input: anything else (an
// argument refused, memory gone, an internal failure) is a finding.
bool verification_status(kivo_status s)
{
    return s == KIVO_OK || s == KIVO_E_FORMAT || s == KIVO_E_NO_KEY || s == KIVO_E_SIGNATURE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (kivo_init() != 0)
        std::abort();
    kivo_buf pub = key_file("alice.pub"), bob = key_file("bob.pub");
    std::string both(reinterpret_cast<const char*>(pub.data), pub.len);
    both.append(reinterpret_cast<const char*>(bob.data), bob.len);
    if (kivo_pubkey_parse(pub.data, pub.len, "alice.pub", &alice, nullptr) != KIVO_OK ||
        kivo_keyring_parse(reinterpret_cast<const uint8_t*>(both.data()), both.size(), "ring", &ring, nullptr) !=
            KIVO_OK)
        std::abort();
    kivo_buf_free(&pub);
    kivo_buf_free(&bob);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    {
        const sig placeholder{};
        bool accepted = succeeds([&] { check_signed_message(input, "alice", "m"); });
        std::string written;
        // Held here: the pieces point into it, and a temporary in the loop's
        // range would be gone before the loop runs.
        const auto pieces = signed_message_pieces(input, "alice", placeholder);
        for (std::span<const uint8_t> piece : pieces.pieces())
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

    // As a detached signature of the seeds' message: the armored block
    // reader, on memory, and the checks behind it.
    kivo_error err = {};
    for (const kivo_pubkey* pk : {static_cast<const kivo_pubkey*>(alice), static_cast<const kivo_pubkey*>(nullptr)}) {
        kivo_status s = kivo_verify(pk, ring, nullptr, reinterpret_cast<const uint8_t*>(letter.data()), letter.size(),
                                    data, size, "sig", &err);
        FUZZ_CHECK(verification_status(s) && err.status == s && (s == KIVO_OK) == (err.message == nullptr));
    }

    // The reader is given the input where it lies, exactly its size: it ends
    // the text at its first zero byte and reads nothing past the end.
    signed_message parsed;
    // Filled with a pattern first, so that a field the parser leaves unset
    // shows. (Every field is trivially copyable; the cast says so to g++.)
    std::memset(static_cast<void*>(&parsed), 0x55, sizeof parsed);
    const bool parses = succeeds([&] { parse_signed_message(input, "signed", parsed); });
    if (parses) {
        // The message lies in the text, just after the BEGIN line, and the
        // SIGNATURE marker follows it at once, before any zero byte.
        const size_t text = strnlen(reinterpret_cast<const char*>(data), size);
        FUZZ_CHECK(parsed.message.data() == data + signed_message_begin.size());
        size_t end = signed_message_begin.size() + parsed.message.size();
        FUZZ_CHECK(end + signed_message_signature.size() <= text);
        FUZZ_CHECK(std::memcmp(data + end, signed_message_signature.data(), signed_message_signature.size()) == 0);
        size_t ident = strnlen(parsed.ident.text, sizeof parsed.ident.text);
        FUZZ_CHECK(ident >= 1 && ident <= 63);
    }

    // The whole verification of it, by alice's key and by the keyring: a
    // format refusal exactly where the reader refuses, and on success the
    // body handed back is the one the reader found.
    for (const kivo_pubkey* pk : {static_cast<const kivo_pubkey*>(alice), static_cast<const kivo_pubkey*>(nullptr)}) {
        size_t off = SIZE_MAX, len = SIZE_MAX;
        kivo_status s = kivo_verify_signed(pk, ring, nullptr, data, size, "signed", &off, &len, &err);
        FUZZ_CHECK(verification_status(s) && err.status == s);
        FUZZ_CHECK((s == KIVO_E_FORMAT) == !parses);
        if (s == KIVO_OK)
            FUZZ_CHECK(off == signed_message_begin.size() && len == parsed.message.size());
        else
            FUZZ_CHECK(off == SIZE_MAX && len == SIZE_MAX);
    }
    kivo_error_clear(&err);
    return 0;
}
