#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <resolv.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/failure.hpp"
#include "crypt/container.hpp"
#include "unit_helpers.hpp"
#include "wipe_log.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

using bytes = std::vector<uint8_t>;

std::string str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The container's bytes as the command hands them over: a buffer of their
// own with the zero byte after them that read_all puts there.
heap_buffer buffer_of(const std::string& input)
{
    auto* p = static_cast<uint8_t*>(std::malloc(input.size() + 1));
    std::copy(input.begin(), input.end(), p);
    p[input.size()] = 0;
    return heap_buffer(p, input.size(), secrecy::secret);
}

std::span<const uint8_t> span_of(const std::string& input)
{
    return {reinterpret_cast<const uint8_t*>(input.data()), input.size()};
}

class Container : public ::testing::Test {
protected:
    // Inputs are named "in" in reports.
    std::string put(const std::string& content)
    {
        input_ = content;
        return "in";
    }
    // Reads what put() stored, from the command's buffer; the reader of the
    // caller's bytes must agree with it, in what it reads or how it fails.
    encrypted_message read(const std::string& name)
    {
        encrypted_message from_span = read_encrypted_message(span_of(input_), name.c_str());
        encrypted_message msg = read_encrypted_message(buffer_of(input_), name.c_str());
        EXPECT_EQ(std::string_view(from_span.ident.c_str()), std::string_view(msg.ident.c_str()));
        EXPECT_EQ(str(from_span.header.data(), from_span.header_length), str(msg.header.data(), msg.header_length));
        EXPECT_EQ(str(from_span.data, from_span.data_length), str(msg.data, msg.data_length));
        return msg;
    }
    std::string failure_reading(const std::string& name)
    {
        std::string from_span = failure_of([&] { read_encrypted_message(span_of(input_), name.c_str()); });
        std::string from_buffer = failure_of([&] { read_encrypted_message(buffer_of(input_), name.c_str()); });
        EXPECT_EQ(from_span, from_buffer);
        return from_buffer;
    }

private:
    std::string input_;
};

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// The armored text as the resolver's own encoder would give it, in lines of
// 76: an independent account of the format.
std::string lines76(const bytes& data)
{
    std::string text(data.size() / 3 * 4 + 8, '\0');
    int n = ::b64_ntop(data.data(), data.size(), text.data(), text.size());
    text.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76)
        out += text.substr(i, 76) + "\n";
    return out;
}

std::string armored(const std::string& ident, const bytes& header, const bytes& data)
{
    return "-----BEGIN KIVO ENCRYPTED MESSAGE-----\nident:" + ident + "\n" + lines76(header) +
           "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n" + lines76(data) + "-----END KIVO ENCRYPTED MESSAGE-----\n";
}

std::string binary(const std::string& tag, size_t header_length, const std::string& ident, const std::string& data,
                   uint32_t ident_length)
{
    std::string s("KMB", 4);
    s += tag;
    s += std::string(header_length - tag.size(), '\x5a');
    s += static_cast<char>(ident_length >> 24);
    s += static_cast<char>(ident_length >> 16);
    s += static_cast<char>(ident_length >> 8);
    s += static_cast<char>(ident_length);
    return s + ident + data;
}


// The data as the writer takes it: a buffer of its own.
heap_buffer owned(const bytes& b)
{
    auto* p = static_cast<uint8_t*>(std::malloc(b.size() + 1));
    std::copy(b.begin(), b.end(), p);
    return heap_buffer(p, b.size(), secrecy::secret);
}

struct kind {
    const char* tag;
    size_t length;
};
constexpr kind kinds[] = {{"SP", 64}, {"CS", 58}, {"eC", 130}, {"eS", 82}};

bytes header_of(const kind& k)
{
    bytes h = pattern(k.length, 3);
    h[0] = static_cast<uint8_t>(k.tag[0]);
    h[1] = static_cast<uint8_t>(k.tag[1]);
    return h;
}

}  // namespace

namespace {

// One container as encryption makes it: its pieces, one after the other.
std::string written(std::span<const uint8_t> header, const char* ident, heap_buffer data, bool binary)
{
    encrypted_message_text text = write_encrypted_message(header, ident, std::move(data), binary);
    std::string out;
    for (std::span<const uint8_t> piece : text.pieces())
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(out.size(), text.size());
    return out;
}

}  // namespace

TEST_F(Container, ArmoredFormIsExactAndReadsBack)
{
    for (const kind& k : kinds) {
        for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 100000u}) {
            bytes header = header_of(k);
            bytes data = pattern(n, static_cast<uint8_t>(n));
            std::string out = written(header, "alice", owned(data), false);
            ASSERT_EQ(out, armored("alice", header, data)) << k.tag << " " << n;

            encrypted_message msg = read(put(out));
            EXPECT_EQ(bytes(msg.header.begin(), msg.header.begin() + msg.header_length), header);
            EXPECT_STREQ(msg.ident.c_str(), "alice");
            EXPECT_EQ(bytes(msg.data, msg.data + msg.data_length), data);
        }
    }
}

TEST_F(Container, HeaderLinesHaveTheirLengths)
{
    // 64 bytes: 76 + 12 characters; 58: 76 + 4; 130: 76, 76, 24; 82: 76 + 36.
    const std::vector<std::vector<size_t>> expected = {{76, 12}, {76, 4}, {76, 76, 24}, {76, 36}};
    for (size_t i = 0; i < 4; ++i) {
        std::string text = written(header_of(kinds[i]), "<symmetric>", owned({}), false);
        size_t at = text.find("\n", 39) + 1;
        std::vector<size_t> got;
        while (text.compare(at, 5, "-----") != 0) {
            size_t nl = text.find('\n', at);
            got.push_back(nl - at);
            at = nl + 1;
        }
        EXPECT_EQ(got, expected[i]);
        // An empty ciphertext: the DATA line is followed by the END line.
        EXPECT_EQ(text.substr(at), "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n-----END KIVO ENCRYPTED MESSAGE-----\n");
    }
}

TEST_F(Container, BinaryFormIsExactAndCiphertextIsNotCopied)
{
    for (const kind& k : kinds) {
        for (size_t n : {0u, 1u, 4096u}) {
            bytes header = header_of(k);
            bytes data = pattern(n, 9);
            std::string out = written(header, "bob", owned(data), true);
            std::string expected = std::string("KMB", 4) + str(header.data(), header.size()) +
                                   std::string("\0\0\0\3bob", 7) + str(data.data(), data.size());
            ASSERT_EQ(out, expected);

            encrypted_message msg = read(put(out));
            EXPECT_EQ(msg.header_length, k.length);
            EXPECT_EQ(bytes(msg.header.begin(), msg.header.begin() + k.length), header);
            EXPECT_STREQ(msg.ident.c_str(), "bob");
            EXPECT_EQ(bytes(msg.data, msg.data + msg.data_length), data);
            // The ciphertext lies in the file buffer itself, right after the ident.
            EXPECT_EQ(msg.data, msg.storage.data() + 4 + k.length + 4 + 3);
            EXPECT_EQ(msg.storage.size(), expected.size());
        }
    }
}

TEST_F(Container, TheBufferThatWillHoldThePlaintextIsWiped)
{
    // The data is decrypted where it lies: in the binary form inside the
    // file buffer, in the armored form in the buffer it is decoded into.
    // Whichever it is, the plaintext put there is wiped with it.
    const std::string plaintext = "the plaintext, decrypted in place";
    bytes header = header_of(kinds[0]);
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "armored");
        std::string out = written(header, "bob", owned(pattern(plaintext.size(), 4)), binary);
        const std::string before_data = binary ? out.substr(0, 4 + header.size() + 4 + 3) : "";
        {
            wipe_log log;
            {
                encrypted_message msg = read_encrypted_message(buffer_of(out), "in");
                ASSERT_EQ(msg.data_length, plaintext.size());
                std::copy(plaintext.begin(), plaintext.end(), msg.data);
            }
            EXPECT_TRUE(log.wiped_starting_with(before_data + plaintext));
        }
        // Read from the caller's bytes, the ciphertext is opened in a buffer
        // of the message's own, wiped just the same.
        wipe_log log;
        {
            encrypted_message msg = read_encrypted_message(span_of(out), "in");
            ASSERT_EQ(msg.data_length, plaintext.size());
            std::copy(plaintext.begin(), plaintext.end(), msg.data);
        }
        EXPECT_TRUE(log.wiped_starting_with(plaintext));
    }
}

TEST_F(Container, BinaryBounds)
{
    struct row {
        std::string input;
        bool valid;
        const char* ident;
        size_t data_length;
    };
    const std::string ident63(63, 'i');
    const std::vector<row> rows = {
        {binary("SP", 64, "", "", 0), true, "", 0},              // exactly 4 + H + 4
        {binary("SP", 64, "", "", 0).substr(0, 71), false, "", 0},
        {binary("CS", 58, "", "", 0), true, "", 0},
        {binary("CS", 58, "", "", 0).substr(0, 65), false, "", 0},
        {binary("eC", 130, "", "", 0), true, "", 0},
        {binary("eC", 130, "", "", 0).substr(0, 137), false, "", 0},
        {binary("eS", 82, "", "", 0), true, "", 0},
        {binary("eS", 82, "", "", 0).substr(0, 89), false, "", 0},
        {binary("XY", 82, "", "", 0), false, "", 0},             // no such kind
        {binary("eC", 130, ident63, "xyz", 63), true, ident63.c_str(), 3},
        {binary("eC", 130, ident63 + "j", "xyz", 64), false, "", 0},
        {binary("eC", 130, "abc", "", 4), false, "", 0},         // ident runs past the end
        {binary("eC", 130, "abc", "", 0xffffffff), false, "", 0},
        {binary("SP", 64, "", "", 0).substr(0, 68), false, "", 0},  // header only, no length
        // an identity with control bytes would show as another; a tab is kept
        {binary("eC", 130, "alice\rmallory", "xyz", 13), false, "", 0},
        {binary("eC", 130, "alice\x1b[8m", "xyz", 10), false, "", 0},
        {binary("eC", 130, "alice\x7f", "xyz", 6), false, "", 0},
        {binary("eC", 130, std::string("a\0b", 3), "xyz", 3), false, "", 0},
        {binary("eC", 130, "alice\tsmith", "xyz", 11), true, "alice\tsmith", 3},
        {binary("eC", 130, "J\xc3\xbcrgen", "xyz", 7), true, "J\xc3\xbcrgen", 3},
    };
    for (const row& r : rows) {
        std::string in = put(r.input);
        if (!r.valid) {
            EXPECT_EQ(failure_reading(in), "kivo: invalid encrypted message: " + in + "\n") << r.input.size();
            continue;
        }
        encrypted_message msg = read(in);
        EXPECT_STREQ(msg.ident.c_str(), r.ident);
        EXPECT_EQ(msg.data_length, r.data_length);
    }
}

TEST_F(Container, ShortInputIsArmoredText)
{
    // Fewer than 7 bytes are never the binary form, even with the magic.
    for (const std::string& input : {std::string("KMB\0eC", 6), std::string(), std::string("KMB", 3)}) {
        std::string in = put(input);
        EXPECT_EQ(failure_reading(in), "kivo: invalid encrypted message: " + in + "\n");
    }
}

TEST_F(Container, ArmoredFaults)
{
    const bytes header = header_of(kinds[2]);
    const std::string good = armored("alice", header, pattern(200, 1));
    const std::string head = "-----BEGIN KIVO ENCRYPTED MESSAGE-----\n";
    const std::string data = "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n";
    const std::string end = "-----END KIVO ENCRYPTED MESSAGE-----\n";
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::string invalid = "invalid encrypted message: ";
    struct row {
        std::string input;
        std::string message;  // "" : the path's "invalid encrypted message"
    };
    const std::vector<row> rows = {
        {"\n" + good, ""},                                                     // text before BEGIN
        {replaced(head, "-----BEGIN KIVO ENCRYPTED MESSAGE----\n"), ""},
        {replaced(data, "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----"), ""},     // DATA line without its end
        {replaced(data, ""), ""},
        {replaced(end, "-----END KIVO ENCRYPTED MESSAGE-----"), ""},             // END line without its end
        {replaced(end, ""), ""},
        {replaced("ident:alice\n", "ident:alice\n*"), ""},                       // outside the alphabet, header
        {replaced(data, data + "*"), ""},                                        // outside the alphabet, data
        {replaced(data, data + "A"), ""},                                        // data ends inside a group
        {good.substr(0, good.size() - 60) + std::string(1, '\0') + good.substr(good.size() - 59), ""},
        {armored("alice", pattern(133, 2), {}), ""},                             // header over 132 bytes
        {head + "ident:\n\n", "no ident found: ident:"},
        {head + "idnt: alice\n" + data + end, "no ident found: idnt: alice"},
        {head + "\x1b[2J\nAAAA\n" + data + end, "no ident found: \\x1b[2J"},     // echoed printable, one line
        {replaced("ident:alice\n", "ident:alice\rident:mallory\n"), "no ident found: ident:alice\\x0dident:mallory"},
        {replaced("ident:alice\n", "ident:alice\x1b[8m\n"), "no ident found: ident:alice\\x1b[8m"},
        {head + "ident:alice", "invalid header"},
    };
    for (const row& r : rows) {
        std::string in = put(r.input);
        std::string expected = "kivo: " + (r.message.empty() ? invalid + in : r.message) + "\n";
        EXPECT_EQ(failure_reading(in), expected) << r.input;
    }
}

TEST_F(Container, ArmoredLeniency)
{
    const bytes header = header_of(kinds[2]);
    const bytes payload = pattern(200, 1);
    const std::string good = armored("alice", header, payload);
    auto reads_as = [&](const std::string& input, const char* ident, const bytes& h, const bytes& d) {
        std::string in = put(input);
        encrypted_message msg = read(in);
        EXPECT_STREQ(msg.ident.c_str(), ident) << input;
        EXPECT_EQ(bytes(msg.header.begin(), msg.header.begin() + msg.header_length), h) << input;
        EXPECT_EQ(bytes(msg.data, msg.data + msg.data_length), d) << input;
    };
    // White space and extra line breaks inside both blocks, text after END.
    auto loosen = [](const std::string& lines) {
        std::string out = " \t\r\n";
        for (char c : lines)
            out += (c == '\n') ? std::string("\r\n\n\v\f ") : std::string(1, c);
        return out;
    };
    reads_as("-----BEGIN KIVO ENCRYPTED MESSAGE-----\nident: \talice\r\n" + loosen(lines76(header)) +
                 "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n" + loosen(lines76(payload)) +
                 "-----END KIVO ENCRYPTED MESSAGE-----\ntrailing -----END\n\x01",
             "alice", header, payload);
    // A long ident is cut at 63 characters.
    reads_as(armored(std::string(70, 'q') + " more", header, payload), std::string(63, 'q').c_str(), header, payload);
    // A header of any length up to 132 bytes is the decrypting side's to judge.
    reads_as(armored("x", pattern(63, 5), payload), "x", pattern(63, 5), payload);
    reads_as(armored("x", pattern(132, 5), {}), "x", pattern(132, 5), {});
}

TEST_F(Container, LengthIsWhatTheWriterWrites)
{
    const std::string idents[] = {"", "bob", "<symmetric>", std::string(63, 'i')};
    for (const kind& k : kinds) {
        for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 100000u}) {
            for (const std::string& ident : idents) {
                for (bool binary : {false, true}) {
                    SCOPED_TRACE(std::string(k.tag) + " " + std::to_string(n) + " " + ident + " " +
                                 (binary ? "binary" : "armored"));
                    std::string out = written(header_of(k), ident.c_str(), owned(pattern(n, 1)), binary);
                    EXPECT_EQ(out.size(), encrypted_message_length(k.length, ident.size(), n, binary));
                }
            }
        }
    }
}

// The largest messages that fit in 2^30 - 1 bytes, worked out from the
// layout: the armored form is 39 + 7 + ident + header lines + 44 + data
// lines + 37 bytes, the binary form 4 + header + 4 + ident + data.
TEST_F(Container, CheckRefusesExactlyWhatWouldNotReadBack)
{
    const struct row {
        size_t header;
        const char* ident;
        bool binary;
        size_t largest;
    } rows[] = {
        {64, "<symmetric>", false, 794847672},
        {64, "<symmetric>", true, 1073741740},
        {58, "alice", false, 794847684},
        {58, "alice", true, 1073741752},
        {130, "alice", false, 794847612},
        {130, "alice", true, 1073741680},
        {130, "ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", false, 794847567},
        {130, "ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", true, 1073741622},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.header) + " " + r.ident + (r.binary ? " binary" : " armored"));
        EXPECT_EQ(failure_of([&] { check_encrypted_message(r.header, r.ident, r.largest, r.binary, "big"); }),
                  "(no failure)");
        EXPECT_EQ(failure_of([&] { check_encrypted_message(r.header, r.ident, r.largest + 1, r.binary, "big"); }),
                  r.binary ? "kivo: encrypted message of big would be too large to read back\n"
                           : "kivo: encrypted message of big would be too large to read back; -b may fit\n");
    }
}

// The caller's bytes end where their length says, with nothing after them
// (an exact allocation, so that a sanitized build sees any read beyond):
// a container cut short is invalid even where the bytes past the length
// would complete it, and a zero byte within them ends the armored text.
TEST_F(Container, NothingPastTheLengthIsRead)
{
    const bytes header = header_of(kinds[2]);
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "armored");
        const std::string whole = binary ? written(header, "alice", owned(pattern(200, 1)), true)
                                         : armored("alice", header, pattern(200, 1));
        // The armored text loses its END line's line feed; the binary form
        // loses its last byte of data, which is still a container.
        const size_t cut = whole.size() - 1;
        std::vector<uint8_t> exact(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        auto read_cut = [&] { return read_encrypted_message(std::span<const uint8_t>(exact), "in"); };
        if (binary) {
            EXPECT_EQ(read_cut().data_length, 199u);
        } else {
            EXPECT_EQ(failure_of(read_cut), "kivo: invalid encrypted message: in\n");
        }
    }
    // A zero byte just after the END line ends the text where it stood.
    std::string text = armored("alice", header, pattern(200, 1));
    std::string with_zero = text + std::string(1, '\0') + "trailing";
    std::vector<uint8_t> exact(with_zero.begin(), with_zero.end());
    EXPECT_EQ(read_encrypted_message(std::span<const uint8_t>(exact), "in").data_length, 200u);
    // And one on the ident line leaves that line without its end.
    std::string cut = text;
    cut.insert(cut.find("ident:alice") + 11, 1, '\0');
    exact.assign(cut.begin(), cut.end());
    EXPECT_EQ(failure_of([&] { read_encrypted_message(std::span<const uint8_t>(exact), "in"); }),
              "kivo: invalid header\n");
}
