// The encrypted-message container, armored and binary, and the decryption
// that reads it: the header dispatch and, with the fixed keys of alice and
// bob, the boxes themselves. Every message kind is opened the ways the
// program opens it: bob with alice's key named as a file, alice (the
// sender, for the static kind) with bob's, and bob through the keyring.
//
// A passphrase message asks for its passphrase on standard input, which
// here holds the line "fuzz". One whose rounds count is above 1 is only
// parsed: its cost grows with the count by design, and a fuzzed count is
// usually huge.

#include <cstring>

#include "cli/passphrase_prompt.hpp"
#include "crypt/container.hpp"
#include "crypt/decrypt.hpp"
#include "fuzz_support.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

std::string input_path;
std::string alice_pub, alice_sec, bob_pub, bob_sec;

void decrypt(const char* pubkey_path, const std::string& seckey_path)
{
    kivo_fuzz::rewind_stdin();
    // The plaintext of a message that opens goes nowhere.
    succeeds([&] {
        kivo::passphrase_prompt prompt(kivo::stdin_is_free({input_path.c_str(), pubkey_path, seckey_path.c_str()}));
        prompt.run([&] {
            decrypt_message({.encfile_path = input_path,
                             .message_path = "/dev/null",
                             .pubkey_path = pubkey_path,
                             .seckey_path = seckey_path.c_str()},
                            prompt.source());
        });
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    input_path = kivo_fuzz::scratch_path("message.enc");
    alice_pub = kivo_fuzz::test_key("alice.pub");
    alice_sec = kivo_fuzz::test_key("alice.sec");
    bob_pub = kivo_fuzz::test_key("bob.pub");
    bob_sec = kivo_fuzz::test_key("bob.sec");
    kivo_fuzz::home_with_keyring();
    kivo_fuzz::stdin_passphrase("fuzz\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivo_fuzz::put_file(input_path, data, size);

    encrypted_message msg;
    if (!succeeds([&] { msg = read_encrypted_message(input_path.c_str()); }))
        return 0;

    // What the reader hands back stays within its own buffers.
    FUZZ_CHECK(msg.header_length <= max_header_length);
    FUZZ_CHECK(strnlen(msg.ident.text, sizeof msg.ident.text) <= identity::max_length);
    for (const char* c = msg.ident.text; *c; ++c)  // a tab at most, of all control bytes
        FUZZ_CHECK((static_cast<unsigned char>(*c) >= 0x20 || *c == '\t') && *c != 0x7f);
    FUZZ_CHECK(msg.data != nullptr || msg.data_length == 0);
    FUZZ_CHECK(msg.storage.data() != nullptr);
    FUZZ_CHECK(msg.data >= msg.storage.data());
    FUZZ_CHECK(msg.data + msg.data_length <= msg.storage.data() + msg.storage.size());
    bool binary = size >= 7 && std::memcmp(data, "KMB", 4) == 0;
    if (binary) {
        // The binary form's ciphertext is the tail of the file, as it lies.
        FUZZ_CHECK(msg.data_length <= size);
        FUZZ_CHECK(std::memcmp(msg.data, data + size - msg.data_length, msg.data_length) == 0);
    }

    if (msg.is(container_kind::passphrase)) {
        sym_header h;
        std::memcpy(&h, msg.header.data(), sizeof h);
        if (load_be32(h.kdfrounds) <= 1)
            decrypt(nullptr, bob_sec);
        return 0;
    }
    decrypt(alice_pub.c_str(), bob_sec);
    decrypt(bob_pub.c_str(), alice_sec);
    decrypt(nullptr, bob_sec);
    return 0;
}
