// The codec against the resolver's b64_ntop and b64_pton, which define what
// kivo's base64 is: same text, same accept or refuse, same bytes. The one
// intended difference is the capacity: b64_pton wants a spare byte when the
// result is not a multiple of 3, kivo accepts a result that fills its buffer.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <resolv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"

using namespace kivo;

namespace {

constexpr uint8_t unwritten = 0xa5;

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

std::string oracle_encode(const std::vector<uint8_t>& data)
{
    std::string text(b64_encoded_length(data.size()) + 1, '\0');
    int n = b64_ntop(data.data(), data.size(), text.data(), text.size());
    EXPECT_GE(n, 0);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Decodes `text` with both codecs, ours with exactly `capacity` bytes of room
// and the oracle with one spare byte, and checks that they agree. Returns our
// result. Our buffer sits in a larger one, so that a byte written past the
// capacity or past the decoded count is seen.
ptrdiff_t decode_both(const std::string& text, size_t capacity)
{
    std::vector<uint8_t> ours(capacity + 8, unwritten);
    ptrdiff_t got = b64_decode(text, std::span(ours.data(), capacity));

    std::vector<uint8_t> theirs(capacity + 1);
    int oracle = b64_pton(text.c_str(), theirs.data(), theirs.size());
    ptrdiff_t want = oracle < 0 || static_cast<size_t>(oracle) > capacity ? -1 : oracle;

    EXPECT_EQ(got, want) << "text \"" << text << "\" (" << text.size() << " chars), capacity " << capacity;
    size_t written = got < 0 ? capacity : static_cast<size_t>(got);
    if (got >= 0 && got == want) {
        EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + got, theirs.begin())) << "text \"" << text << "\"";
    }
    for (size_t i = written; i < ours.size(); ++i)
        if (ours[i] != unwritten) {
            ADD_FAILURE() << "byte " << i << " written, capacity " << capacity << ", text \"" << text << "\"";
            break;
        }
    return got;
}

// `text` with a "\n" after every 76 characters, as kivo writes it.
std::string in_lines(const std::string& text)
{
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 76)
        lines += text.substr(i, 76) + "\n";
    return lines;
}

const char* const white = " \t\n\r\v\f";

}  // namespace

TEST(Base64, EncodesLikeTheResolver)
{
    std::mt19937 rng(1);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n : {1000, 4095, 4096, 65537})
        lengths.push_back(n);
    for (size_t n : lengths) {
        auto data = random_bytes(rng, n);
        std::string want = oracle_encode(data);
        size_t need = b64_encoded_length(n);
        ASSERT_EQ(want.size(), need);

        std::string text(need + 1, 'x');
        ASSERT_EQ(b64_encode(data, text), static_cast<ptrdiff_t>(need)) << n;
        EXPECT_EQ(text.substr(0, need), want) << n;
        EXPECT_EQ(text[need], '\0');

        // No room for the terminator: refused by both.
        std::string short_text(need, 'x');
        EXPECT_EQ(b64_encode(data, short_text), -1);
        EXPECT_EQ(b64_ntop(data.data(), n, short_text.data(), short_text.size()), -1);
    }
}

TEST(Base64, EncodesLinesOf76)
{
    std::mt19937 rng(2);
    for (size_t n = 0; n <= 300; ++n) {
        auto data = random_bytes(rng, n);
        std::string want = in_lines(oracle_encode(data));
        ASSERT_EQ(b64_lines_length(n), want.size()) << n;

        std::string text(want.size() + 4, 'x');
        ASSERT_EQ(b64_encode_lines(data, text), static_cast<ptrdiff_t>(want.size())) << n;
        EXPECT_EQ(text.substr(0, want.size()), want) << n;
        EXPECT_EQ(text.substr(want.size()), "xxxx") << "written past the lines, " << n;
        if (n > 0) {
            std::string short_text(want.size() - 1, 'x');
            EXPECT_EQ(b64_encode_lines(data, short_text), -1) << n;
            EXPECT_EQ(short_text, std::string(want.size() - 1, 'x'));
        }
    }
}

// Every record and header of kivo has one of these lengths, none a multiple
// of 3: the result fills the buffer exactly, where b64_pton wants a spare byte.
TEST(Base64, RecordLengthsFillTheirBufferExactly)
{
    std::mt19937 rng(3);
    for (size_t n : {76, 172, 74, 64, 58, 130, 82}) {
        auto data = random_bytes(rng, n);
        std::string text = in_lines(oracle_encode(data));
        std::vector<uint8_t> out(n);
        ASSERT_EQ(b64_decode(text, out), static_cast<ptrdiff_t>(n)) << n;
        EXPECT_EQ(out, data);
        EXPECT_EQ(decode_both(text, n), static_cast<ptrdiff_t>(n));
        EXPECT_EQ(decode_both(text, n - 1), -1) << "one byte short, " << n;
        EXPECT_EQ(decode_both(text, n + 1), static_cast<ptrdiff_t>(n));
    }
}

TEST(Base64, RandomDataInLinesAndWhiteSpace)
{
    std::mt19937 rng(4);
    for (int round = 0; round < 3000; ++round) {
        size_t n = round < 600 ? static_cast<size_t>(round) : rng() % 2000;
        auto data = random_bytes(rng, n);
        std::string text = oracle_encode(data);
        switch (round % 3) {
        case 0:
            break;
        case 1:
            text = in_lines(text);
            break;
        default: {
            // White space of every kind between any characters, the padding
            // included, and around the whole text.
            std::string spaced;
            for (char c : text) {
                while (rng() % 4 == 0)
                    spaced += white[rng() % 6];
                spaced += c;
            }
            while (rng() % 2 == 0)
                spaced += white[rng() % 6];
            text = spaced;
        }
        }
        // The capacity exactly met, short by 1 to 7 (which walks the point
        // where the fast path hands over), and to spare.
        for (size_t less = 0; less <= 7 && less <= n; ++less)
            EXPECT_EQ(decode_both(text, n - less), less == 0 ? static_cast<ptrdiff_t>(n) : -1);
        EXPECT_EQ(decode_both(text, n + 1 + rng() % 8), static_cast<ptrdiff_t>(n));
    }
}

TEST(Base64, TextEndingAnywhere)
{
    std::mt19937 rng(5);
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 56, 57, 58, 59, 114}) {
        std::string text = in_lines(oracle_encode(random_bytes(rng, n)));
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            std::string part = text.substr(0, cut);
            decode_both(part, n);
            // A zero byte ends the text; what follows it is never looked at.
            decode_both(part + '\0' + "!junk=", n);
        }
    }
}

TEST(Base64, PaddingAtEveryPosition)
{
    // A valid text of 2 groups, then 1, 2 or 3 more characters, with "=" or
    // "==" put in at every position, with and without white space around.
    std::mt19937 rng(6);
    for (size_t n : {6, 7, 8, 9}) {
        std::string text = oracle_encode(random_bytes(rng, n));
        std::string stripped = text.substr(0, text.find('='));
        for (const char* pad : {"=", "==", "===", "= =", "=\n=", "=\t", " ="}) {
            for (size_t at = 0; at <= stripped.size(); ++at) {
                std::string t = stripped.substr(0, at) + pad + stripped.substr(at);
                decode_both(t, 12);
                decode_both(stripped.substr(0, at) + pad, 12);
            }
        }
    }
}

TEST(Base64, WhatMayFollowThePadding)
{
    // Two tails that end in padding, then each kind of follower.
    const char* tails[] = {"QUJD" "QQ==", "QUJD" "QUI="};
    const char* followers[] = {"",   " ",   "\n",  " \t\r\n\v\f", "A",   "=",   "==", "\n=",
                               "\nQUJD", " -", "\x80", "\xff"};
    for (const char* tail : tails)
        for (const char* f : followers) {
            for (const char* after : {"", "\n"})
                decode_both(std::string(tail) + after + f, 8);
        }
    // A zero byte right after the padding ends the text: accepted.
    EXPECT_EQ(decode_both(std::string("QQ==\0QQ==", 9), 2), 1);
    EXPECT_EQ(decode_both("QQ==\n-", 2), -1);
}

TEST(Base64, LeftoverBitsMustBeZero)
{
    // Every last digit before the padding: only those whose bits below the
    // byte boundary are zero are accepted (1 in 16 for "x?==", 1 in 4 for
    // "xx?=").
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int one = 0, two = 0;
    for (char c : alphabet) {
        one += decode_both(std::string("QUJDQ") + c + "==", 8) >= 0;
        two += decode_both(std::string("QUJDQU") + c + "=", 8) >= 0;
        decode_both(std::string("Q") + c + " = =\n", 8);
    }
    EXPECT_EQ(one, 4);
    EXPECT_EQ(two, 16);
}

TEST(Base64, EveryByteAtEveryPosition)
{
    // One byte of a line-wrapped text replaced by each of the 256 values, at
    // every position of its first lines: the fast path must hand every
    // character that is not a digit to the careful path.
    std::mt19937 rng(7);
    std::string text = in_lines(oracle_encode(random_bytes(rng, 130)));
    for (size_t at = 0; at < 80; ++at)
        for (int b = 0; b < 256; ++b) {
            std::string t = text;
            t[at] = static_cast<char>(b);
            decode_both(t, 130);
        }
    for (size_t at = 80; at < text.size(); ++at)
        for (char b : {' ', '=', '\0', '-', '\x80', 'A', '\n'}) {
            std::string t = text;
            t[at] = b;
            decode_both(t, 130);
        }
}

TEST(Base64, RandomTexts)
{
    // Short texts over digits, white space, "=", a zero byte and junk: the
    // cases that no hand-made table lists.
    const std::string pool = std::string("AQgw+/Zz09") + white + "===" + std::string(1, '\0') + "-\x80";
    std::mt19937 rng(8);
    for (int round = 0; round < 200000; ++round) {
        size_t len = rng() % 24;
        std::string t;
        for (size_t i = 0; i < len; ++i)
            t += pool[rng() % pool.size()];
        decode_both(t, rng() % 20);
    }
}

TEST(Base64, RefusesWhatTheFormatForbids)
{
    // A few fixed cases, for a reader who wants to see the rules.
    struct row {
        std::string text;
        size_t capacity;
        ptrdiff_t result;
    };
    const row rows[] = {
        {"", 0, 0},
        {"  \n", 0, 0},
        {"QUJD", 3, 3},
        {"QUJD", 2, -1},        // capacity exceeded
        {"QQ==", 1, 1},         // exactly full
        {"QQ==", 0, -1},
        {"QUI=", 2, 2},
        {"QUI=", 1, -1},
        {"Q", 3, -1},           // ends inside a group
        {"QUJ", 3, -1},
        {"=QUJ", 3, -1},        // "=" first in a group
        {"Q===", 3, -1},        // "=" second
        {"QQ=", 3, -1},         // one "=" after two characters
        {"QR==", 3, -1},        // leftover bits
        {"QUI=QUJD", 6, -1},    // data after the padding
        {"QUI= \n", 3, 2},
        {"QU\nJD", 3, 3},
        {"QU*D", 3, -1},
        {std::string("QU\0JD", 5), 3, -1},  // the zero byte ends the text inside a group
    };
    for (const row& r : rows) {
        std::vector<uint8_t> out(r.capacity);
        EXPECT_EQ(b64_decode(r.text, out), r.result) << '"' << r.text << '"';
        EXPECT_EQ(decode_both(r.text, r.capacity), r.result) << '"' << r.text << '"';
    }
}
