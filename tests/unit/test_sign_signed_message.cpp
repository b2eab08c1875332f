#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <cstring>
#include <resolv.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "base/wiped.hpp"
#include "host/files.hpp"
#include "host/output_file.hpp"
#include "sign/signed_message.hpp"

using namespace kivo;

namespace {

struct keypair {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
};

keypair make_keys()
{
    EXPECT_GE(sodium_init(), 0);
    keypair k;
    crypto_sign_ed25519_keypair(k.pk, k.sk);
    return k;
}

sig sign_bytes(const keypair& k, std::string_view message)
{
    sig s;
    s.sigalg = {'E', 'd'};
    s.fingerprint = {1, 2, 3, 4, 5, 6, 7, 8};
    crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                         message.size(), k.sk);
    return s;
}

std::span<const uint8_t> as_bytes(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string temp_path()
{
    return testing::TempDir() + "kivo_signed_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The record in base64 by the resolver's encoder, an implementation
// independent of ours, cut into the lines of 76 and 24 characters.
std::string b64_lines(const sig& s)
{
    char text[256];
    int n = b64_ntop(bytes_of(s).data(), sizeof s, text, sizeof text);
    EXPECT_EQ(n, 100);
    return std::string(text, 76) + "\n" + std::string(text + 76, 24) + "\n";
}

// One signed message written and committed, as signing writes it: its
// pieces made first, then the output opened and the pieces written.
void write_signed_file(const std::string& path, std::span<const uint8_t> message, const char* ident, const sig& s)
{
    output_file out(path.c_str(), output_kind::replace);
    signed_message_pieces text(message, ident, s);
    out.open();
    for (std::span<const uint8_t> piece : text.pieces())
        write_all(out.fd(), piece, out.path());
    out.commit();
}

// The reader over the bytes of a text, all of them.
void parse_signed_message(std::string_view text, const char* name, signed_message& out)
{
    kivo::parse_signed_message(as_bytes(text), name, out);
}

std::string written(std::string_view message, const char* ident, const sig& s)
{
    std::string path = temp_path();
    ::unlink(path.c_str());
    write_signed_file(path, as_bytes(message), ident, s);
    std::string bytes = read_file(path);
    ::unlink(path.c_str());
    return bytes;
}

template <class F>
std::string failure_in(F&& f)
{
    try {
        f();
    } catch (const failure& e) {
        return e.message;
    }
    return "(accepted)";
}

std::string failure_of(std::string_view text)
{
    signed_message out;
    try {
        parse_signed_message(text, "msg.signed", out);
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::plain);
        return f.message;
    }
    return "(accepted)";
}

}  // namespace

// The writer lays the six pieces out byte for byte, and the reader finds the
// message where it lies in the text, unchanged, and the signature over it.
TEST(SignedMessage, WritesSixPiecesAndReadsThemBack)
{
    keypair k = make_keys();
    const std::string messages[] = {
        "",
        "Meet me at noon.\n",
        "no final line end",
        "two\r\nlines\r\n",
        "-----BEGIN KIVO SIGNATURE-----",        // the marker without its line end
        "-----END KIVO SIGNED MESSAGE-----\n",   // the END marker before the signature
        std::string(100000, 'x') + "\n",
    };
    for (const std::string& m : messages) {
        SCOPED_TRACE(m.substr(0, 40));
        sig s = sign_bytes(k, m);
        std::string file = written(m, "alice", s);
        EXPECT_EQ(file, "-----BEGIN KIVO SIGNED MESSAGE-----\n" + m +
                            "-----BEGIN KIVO SIGNATURE-----\nident:alice\n" + b64_lines(s) +
                            "-----END KIVO SIGNED MESSAGE-----\n");

        signed_message parsed;
        parse_signed_message(file, "msg.signed", parsed);
        EXPECT_EQ(reinterpret_cast<const char*>(parsed.message.data()), file.data() + 36);  // not a copy
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.message.data()), parsed.message.size()), m);
        EXPECT_STREQ(parsed.ident.c_str(), "alice");
        EXPECT_EQ(parsed.signature.fingerprint, s.fingerprint);
        EXPECT_EQ(parsed.signature.signature, s.signature);
        EXPECT_EQ(crypto_sign_verify_detached(parsed.signature.signature.data(), parsed.message.data(),
                                              parsed.message.size(), k.pk),
                  0);
    }
}

TEST(SignedMessage, ReplacesAnExistingFileAndRefusesALink)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "hi\n");
    std::string path = temp_path();
    {
        std::ofstream(path) << std::string(5000, 'o');
    }
    write_signed_file(path, as_bytes("hi\n"), "bob", s);
    EXPECT_TRUE(read_file(path).starts_with("-----BEGIN KIVO SIGNED MESSAGE-----\nhi\n-----BEGIN KIVO SIGNATURE-----\nident:bob\n"));
    EXPECT_EQ(read_file(path).size(), 36u + 3 + 31 + 10 + 102 + 34);

    std::string link = path + ".link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    std::string before = read_file(path);
    try {
        write_signed_file(link, as_bytes("other\n"), "bob", s);
        ADD_FAILURE() << "wrote through a symbolic link";
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::system);
        EXPECT_EQ(f.message, "can't open " + link + " for writing");
    }
    EXPECT_EQ(read_file(path), before);
    ::unlink(link.c_str());
    ::unlink(path.c_str());
}

// Text after the END marker, even another signed message, is not looked at.
TEST(SignedMessage, IgnoresTextAfterTheEnd)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "body\n");
    std::string file = written("body\n", "carol", s) + "trailing text\n" + written("x", "mallory", s);
    signed_message parsed;
    parse_signed_message(file, "m", parsed);
    EXPECT_STREQ(parsed.ident.c_str(), "carol");
    EXPECT_EQ(parsed.message.size(), 5u);
}

// A signature part that is read where a message held the SIGNATURE marker:
// the message ends at the first marker, so the boundary cannot be moved.
TEST(SignedMessage, FirstSignatureMarkerEndsTheMessage)
{
    keypair k = make_keys();
    std::string m = "start\n-----BEGIN KIVO SIGNATURE-----\nident:eve\nrest\n";
    sig s = sign_bytes(k, m);
    std::string file = written(m, "alice", s);
    signed_message parsed;
    EXPECT_EQ(failure_of(file), "invalid signature: msg.signed");  // "rest\n" + the real part is no record
    std::string cut = "-----BEGIN KIVO SIGNED MESSAGE-----\nstart\n-----BEGIN KIVO SIGNATURE-----\nident:eve\n" +
                      b64_lines(s) + "-----END KIVO SIGNED MESSAGE-----\n";
    parse_signed_message(cut, "m", parsed);
    EXPECT_EQ(parsed.message.size(), 6u);
    EXPECT_STREQ(parsed.ident.c_str(), "eve");
}

TEST(SignedMessage, RefusesMalformedTextWithItsReport)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "m\n");
    const std::string begin = "-----BEGIN KIVO SIGNED MESSAGE-----\n";
    const std::string mark = "-----BEGIN KIVO SIGNATURE-----\n";
    const std::string end = "-----END KIVO SIGNED MESSAGE-----\n";
    const std::string lines = b64_lines(s);
    const std::string b64 = lines.substr(0, 76) + lines.substr(77, 24);  // 100 characters, no line ends

    // 73 bytes, and 75 bytes, in base64.
    uint8_t raw[75] = {};
    char short_text[200], long_text[200];
    b64_ntop(raw, 73, short_text, sizeof short_text);
    b64_ntop(raw, 75, long_text, sizeof long_text);

    const std::string bad = "invalid signature: msg.signed";
    struct row {
        std::string text;
        std::string report;
    } rows[] = {
        {"", bad},
        {"-----BEGIN KIVO SIGNED MESSAGE-----\r\nm\n" + mark + "ident:a\n" + lines + end, bad},
        {" " + begin + "m\n" + mark + "ident:a\n" + lines + end, bad},
        {begin + "m\n" + "ident:a\n" + lines + end, bad},                        // no SIGNATURE marker
        {begin + "m\n" + mark + "ident:a\n" + lines, bad},                       // no END marker
        {begin + "m\n" + end + mark + "ident:a\n" + lines, bad},                 // END only before it
        {begin + "m\n" + mark + "ident:a\n" + short_text + "\n" + end, bad},
        {begin + "m\n" + mark + "ident:a\n" + long_text + "\n" + end, bad},
        {begin + "m\n" + mark + "ident:a\n" + "*" + lines + end, bad},
        {begin + "m\n" + mark + "ident:a\n" + b64.substr(0, 99) + "\n" + end, bad},
        {begin + "m\n" + mark + "ident:a\n" + end, bad},                         // no base64 at all
        {begin + "m\n" + mark + "idnt:a\n" + lines + end, "no ident found: idnt:a"},
        {begin + "m\n" + mark + " ident:a\n" + lines + end, "no ident found:  ident:a"},
        {begin + "m\n" + mark + "\x1b[2J\x07ident:a\n" + lines + end, "no ident found: \\x1b[2J\\x07ident:a"},
        {begin + "m\n" + mark + "ident:" + end, "no ident found: ident:"},
        {begin + "m\n" + mark + "ident:   \n\n" + end, "no ident found: ident:   "},
        {begin + "m\n" + mark + "ident:a\rident:b\n" + lines + end, "no ident found: ident:a\\x0dident:b"},
        {begin + "m\n" + mark + "ident:a \x7f\n" + lines + end, "no ident found: ident:a \\x7f"},
        {begin + "m\n" + mark + "ident:a " + b64 + end, "invalid header"},
        {begin + "m\n" + mark + "ident:alice" + end + "\n", "invalid header"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(failure_of(r.text), r.report);
    }
    // A well-formed text next to the rows above is accepted.
    EXPECT_EQ(failure_of(begin + "m\n" + mark + "ident:a\n" + lines + end), "(accepted)");
    // Carriage returns inside the signature part are white space to the
    // decoder, and the identity ends at one.
    std::string crlf = lines.substr(0, 76) + "\r" + lines.substr(76);
    signed_message parsed;
    parse_signed_message(begin + "m\n" + mark + "ident:a\r\n" + crlf + end, "m", parsed);
    EXPECT_STREQ(parsed.ident.c_str(), "a");
}

// The file is text: a zero byte ends it, so a message with a zero byte
// loses its SIGNATURE marker, unless the marker also stands before the zero.
TEST(SignedMessage, ZeroByteEndsTheText)
{
    keypair k = make_keys();
    std::string m("a\0b\n", 4);
    sig s = sign_bytes(k, m);
    std::string file = written(m, "alice", s);
    EXPECT_EQ(file.size(), 36u + 4 + 31 + 12 + 102 + 34);  // written in full
    EXPECT_EQ(failure_of(std::string_view(file.c_str())), "invalid signature: msg.signed");
    // The bytes after the zero are given too, and still not read.
    EXPECT_EQ(failure_of(file), "invalid signature: msg.signed");
}

// The reader takes its bytes and their length: it stops at the length, even
// where the bytes after it would complete the text, and reads no further.
TEST(SignedMessage, ReadsNothingPastTheLength)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "hi\n");
    const std::string file = written("hi\n", "alice", s);
    signed_message parsed;
    kivo::parse_signed_message(as_bytes(file), "m", parsed);
    for (size_t cut : {size_t{0}, size_t{35}, file.size() - 34, file.size() - 1}) {
        SCOPED_TRACE(cut);
        // A copy of exactly `cut` bytes on the heap, so that a sanitized build
        // also sees any read past it; the rest of the text lies after it in
        // `file`, where a reader that ignored the length would find it.
        auto copy = std::make_unique<uint8_t[]>(cut ? cut : 1);
        std::memcpy(copy.get(), file.data(), cut);
        EXPECT_EQ(failure_in([&] { kivo::parse_signed_message({copy.get(), cut}, "m", parsed); }),
                  "invalid signature: m");
        EXPECT_EQ(failure_in([&] { kivo::parse_signed_message(as_bytes(file).first(cut), "m", parsed); }),
                  "invalid signature: m");
    }
}

// The writer's pieces: the BEGIN line, the message where it lies, and the
// signature part, as long together as the length says.
TEST(SignedMessage, PiecesHoldTheMessageWhereItLies)
{
    keypair k = make_keys();
    const std::string m = "a message\n";
    sig s = sign_bytes(k, m);
    signed_message_pieces text(as_bytes(m), "alice", s);
    auto pieces = text.pieces();
    EXPECT_EQ(pieces[1].data(), as_bytes(m).data());
    EXPECT_EQ(pieces[1].size(), m.size());
    std::string joined;
    for (auto piece : pieces)
        joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(joined.size(), text.size());
    EXPECT_EQ(joined.size(), signed_message_length(m.size(), "alice"));
    EXPECT_EQ(joined, written(m, "alice", s));
    EXPECT_EQ(failure_in([&] { (void)signed_message_pieces{as_bytes(m), std::string(1000, 'i').c_str(), s}; }),
              "ident too long");
}

TEST(SignedMessage, IdentityIsCutAt63Characters)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "");
    std::string long_ident(70, 'q');
    std::string file = written("", long_ident.c_str(), s);
    signed_message parsed;
    parse_signed_message(file, "m", parsed);
    EXPECT_EQ(std::string(parsed.ident.c_str()), std::string(63, 'q'));
}

TEST(SignedMessage, LengthIsWhatTheWriterWrites)
{
    keypair k = make_keys();
    sig s = sign_bytes(k, "");
    const std::string idents[] = {"a", "alice", std::string(63, 'i')};
    for (size_t n : {size_t{0}, size_t{1}, size_t{57}, size_t{100001}}) {
        for (const std::string& ident : idents) {
            SCOPED_TRACE(std::to_string(n) + " " + ident);
            EXPECT_EQ(written(std::string(n, 'm'), ident.c_str(), s).size(), signed_message_length(n, ident.c_str()));
        }
    }
    EXPECT_EQ(signed_message_length(0, "alice"), 36u + 31 + 12 + 102 + 34);
}

// The check before signing accepts exactly the messages whose signed message
// parses back to them: it is compared here with the parse of the whole text.
TEST(SignedMessage, EmbeddingIsRefusedExactlyWhenTheMessageWouldNotReadBack)
{
    keypair k = make_keys();
    const std::string mark = "-----BEGIN KIVO SIGNATURE-----";
    const std::string filler(100000, 'x');
    const struct row {
        std::string message;
        bool reads_back;
    } rows[] = {
        {"", true},
        {"plain text\n", true},
        {"ends in the marker " + mark, true},
        {mark + " \n", true},
        {mark + "\r\n", true},
        {mark + "X\n", true},
        {filler + mark.substr(0, 30), true},  // the marker's start, up to its last character
        {"-----BEGIN KIVO SIGNATURE----\n", true},
        {std::string("\0", 1), false},
        {std::string("a zero\0 inside\n", 15), false},
        {std::string("\0", 1) + filler, false},  // far from the end
        {mark + "\n", false},
        {"top\n" + mark + "\nident:eve\nrest\n", false},
        {"mid-line " + mark + "\n", false},
        {mark + "\n" + filler, false},
        {filler + mark + "\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message.substr(0, 60));
        sig s = sign_bytes(k, r.message);
        std::string file = written(r.message, "alice", s);
        signed_message parsed;
        bool parses_back = false;
        try {
            parse_signed_message(std::string_view(file.c_str()), "m", parsed);
            parses_back = std::string_view(reinterpret_cast<const char*>(parsed.message.data()),
                                           parsed.message.size()) == r.message;
        } catch (const failure&) {
        }
        EXPECT_EQ(parses_back, r.reads_back);

        std::string report = "(accepted)";
        try {
            check_signed_message(as_bytes(r.message), "alice", "msg");
        } catch (const failure& f) {
            EXPECT_EQ(f.form, failure_form::plain);
            report = f.message;
        }
        EXPECT_EQ(report, r.reads_back ? "(accepted)"
                                       : "signed message of msg would never verify: it holds a zero byte, or "
                                         "\"-----BEGIN KIVO SIGNATURE-----\" at the end of a line; a detached "
                                         "signature (-S without -e) signs it");
    }
}

// The size is judged before the text: a gigabyte of zero bytes (mapped, never
// touched beyond its first page) is refused by the text check at the largest
// size that fits, with this identity, and by its size one byte further.
TEST(SignedMessage, EmbeddingIsRefusedWhenTooLargeToReadBack)
{
    void* zeros = ::mmap(nullptr, max_input, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const std::string too_large =
        "signed message of big would be too large to read back; a detached signature (-S without -e) signs it";
    for (const std::string& ident : {std::string("alice"), std::string(63, 'i')}) {
        const size_t largest = max_output - 36 - 31 - (6 + ident.size() + 1) - 102 - 34;
        for (size_t n : {largest, largest + 1}) {
            SCOPED_TRACE(std::to_string(n) + " " + ident);
            std::string report;
            try {
                check_signed_message({static_cast<const uint8_t*>(zeros), n}, ident.c_str(), "big");
            } catch (const failure& f) {
                report = f.message;
            }
            EXPECT_EQ(report == too_large, n > largest) << report;
            EXPECT_TRUE(report.starts_with("signed message of big would ")) << report;
        }
    }
    ::munmap(zeros, max_input);
}
