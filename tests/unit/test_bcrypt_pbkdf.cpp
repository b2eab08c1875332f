#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "keys/bcrypt_pbkdf.hpp"
#include "keys/blowfish.hpp"

using namespace kivo;

namespace {

using bytes = std::vector<uint8_t>;

bytes from_text(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

bytes from_hex(std::string_view hex)
{
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::span<const uint8_t> data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

uint32_t word_at(const bytes& b, size_t i)
{
    return uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3];
}

bool has_bmi() { return can_run(blowfish_variant::bmi); }

// The rounds to check: the default choice and every round this processor
// can run.
std::vector<blowfish_variant> rounds_here()
{
    std::vector<blowfish_variant> rounds = {blowfish_variant::faster, blowfish_variant::portable};
    if (has_bmi())
        rounds.push_back(blowfish_variant::bmi);
    return rounds;
}

const char* name_of(blowfish_variant round)
{
    return round == blowfish_variant::faster ? "faster" : round == blowfish_variant::bmi ? "BMI" : "portable";
}

template <bool bmi>
std::string encrypt_under(const bytes& key, const bytes& plain)
{
    blowfish_state state = blowfish_initial;
    expand_plain<bmi>(state, key);
    uint32_t left = word_at(plain, 0), right = word_at(plain, 4);
    blowfish_encrypt<bmi>(state, left, right);
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", left, right);
    return text;
}

}  // namespace

// Blowfish alone: its key schedule is the plain expansion of the initial
// state, so the published cipher vectors check the pi table, F, the rounds
// and the cyclic reading of keys that are no multiple of 4 bytes long, in
// the portable round and in the one for BMI processors.
TEST(Blowfish, PublishedVectors)
{
    struct vector {
        bytes key;
        const char* plain;
        const char* cipher;
    };
    const vector vectors[] = {
        {from_hex("0000000000000000"), "0000000000000000", "4ef997456198dd78"},
        {from_hex("ffffffffffffffff"), "ffffffffffffffff", "51866fd5b85ecb8a"},
        {from_hex("3000000000000000"), "1000000000000001", "7d856f9a613063f2"},
        {from_hex("0123456789abcdef"), "1111111111111111", "61f9c3802281b096"},
        {from_hex("fedcba9876543210"), "0123456789abcdef", "0aceab0fc6a0a28d"},
        {from_text("abcdefghijklmnopqrstuvwxyz"), "424c4f5746495348", "324ed0fef413a203"},
        {from_text("Who is John Galt?"), "fedcba9876543210", "cc91732b8022f684"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(encrypt_under<false>(v.key, from_hex(v.plain)), v.cipher) << "key " << to_hex(v.key);
        if (has_bmi()) {
            EXPECT_EQ(encrypt_under<true>(v.key, from_hex(v.plain)), v.cipher) << "BMI, key " << to_hex(v.key);
        }
    }
}

// bcrypt_pbkdf runs one of the two rounds; both must leave every word of
// the state alike after the salted and many plain expansions.
TEST(Blowfish, BothRoundsExpandAlike)
{
    if (!has_bmi())
        GTEST_SKIP() << "no BMI1 and BMI2 here";
    bytes data(64), key(64);
    for (size_t i = 0; i < 64; ++i) {
        data[i] = static_cast<uint8_t>(i * 29 + 3);
        key[i] = static_cast<uint8_t>(i * 83 + 11);
    }
    blowfish_state portable = blowfish_initial, bmi = blowfish_initial;
    expand_salted<false>(portable, data, key);
    expand_salted<true>(bmi, data, key);
    for (int i = 0; i < 8; ++i) {
        expand_plain<false>(portable, i % 2 ? key : data);
        expand_plain<true>(bmi, i % 2 ? key : data);
    }
    EXPECT_EQ(portable.p, bmi.p);
    EXPECT_EQ(portable.s, bmi.s);
    EXPECT_NE(portable.s, blowfish_initial.s);
}

TEST(Blowfish, InitialStateIsTheDigitsOfPi)
{
    EXPECT_EQ(blowfish_initial.p[0], 0x243f6a88u);
    EXPECT_EQ(blowfish_initial.p[17], 0x8979fb1bu);
    EXPECT_EQ(blowfish_initial.s[0][0], 0xd1310ba6u);
    EXPECT_EQ(blowfish_initial.s[3][255], 0x3ac372e6u);
}

TEST(StreamWord, ReadsBigEndianAndWrapsAround)
{
    const bytes data = {1, 2, 3, 4, 5, 6};
    size_t position = 0;
    EXPECT_EQ(stream_word(data, position), 0x01020304u);
    EXPECT_EQ(stream_word(data, position), 0x05060102u);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(stream_word(data, position), 0x03040506u);
}

TEST(BcryptPbkdf, PublishedVectors)
{
    struct vector {
        bytes pass;
        bytes salt;
        uint32_t rounds;
        const char* key;
    };
    const vector vectors[] = {
        {from_text("password"), from_text("salt"), 4,
         "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {from_text("password"), from_hex("00"), 4, "c12b566235eee04c212598970a579a67"},
        {from_hex("00"), from_text("salt"), 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {from_hex("7061737300776f72"), from_hex("7361006c"), 4, "c2bffd9db38f6569efef4372f4de83c0"},
        {from_text("password"), from_text("salt"), 8,
         "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec7"
         "6227ea66088b849b20ab7aa478010246e74bba51723fefa9f9474d6508845e8d"},
    };
    for (blowfish_variant round : rounds_here())
        for (const auto& v : vectors) {
            bytes key(std::string_view(v.key).size() / 2);
            ASSERT_EQ(bcrypt_pbkdf(v.pass, v.salt, key, v.rounds, round), 0) << name_of(round);
            EXPECT_EQ(to_hex(key), v.key) << name_of(round);
        }
}

// The choice is one of the rounds this processor can run; a round it cannot
// run is refused like a bad parameter.
TEST(BcryptPbkdf, RoundChoice)
{
    const blowfish_variant chosen = faster_variant();
    EXPECT_NE(chosen, blowfish_variant::faster);
    EXPECT_TRUE(can_run(chosen));
    if (!has_bmi()) {
        bytes key(32, 0x5a);
        EXPECT_EQ(bcrypt_pbkdf(from_text("password"), from_text("salt"), key, 4, blowfish_variant::bmi), -1);
        EXPECT_EQ(key, bytes(32, 0x5a));
    }
}

// Refused parameters return -1 and leave every byte of the key buffer as it
// was, including the bytes beyond the requested length.
TEST(BcryptPbkdf, RefusalsLeaveTheKeyUntouched)
{
    const bytes pass = from_text("passphrase");
    const bytes salt(16, 7);
    const bytes big_salt((size_t{1} << 20) + 1, 7);
    struct refusal {
        const char* what;
        std::span<const uint8_t> pass;
        std::span<const uint8_t> salt;
        size_t length;
        uint32_t rounds;
    };
    const refusal refusals[] = {
        {"rounds 0", pass, salt, 32, 0},
        {"empty passphrase", {}, salt, 32, 42},
        {"empty salt", pass, {}, 32, 42},
        {"salt of 2^20 + 1 bytes", pass, big_salt, 32, 1},
        {"key of 0 bytes", pass, salt, 0, 1},
        {"key of 1025 bytes", pass, salt, 1025, 1},
    };
    for (const auto& r : refusals) {
        bytes buffer(1100, 0x5a);
        EXPECT_EQ(bcrypt_pbkdf(r.pass, r.salt, std::span(buffer).first(r.length), r.rounds), -1) << r.what;
        EXPECT_EQ(buffer, bytes(1100, 0x5a)) << r.what;
    }
}

// Differential tests against python3-bcrypt, an implementation of its own.
// The peer derives its keys now, from the same inputs.
namespace {

struct kdf_case {
    bytes pass;
    bytes salt;
    size_t length;
    uint32_t rounds;
};

// Passphrase number n (1 to 200) is n consecutive byte values from a
// starting point that moves with n; together they hold every byte value.
bytes passphrase(size_t n)
{
    bytes pass(n);
    for (size_t i = 0; i < n; ++i)
        pass[i] = static_cast<uint8_t>(73 * n + i);
    return pass;
}

bytes salt_of(size_t length, uint32_t seed)
{
    bytes salt(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : salt) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return salt;
}

std::vector<std::string> peer_keys(const std::vector<kdf_case>& cases)
{
    std::string request = (std::filesystem::temp_directory_path() / "kivo-bcrypt-XXXXXX").string();
    const int fd = mkstemp(request.data());
    if (fd < 0)
        return {};
    FILE* out = fdopen(fd, "w");
    for (const auto& c : cases)
        std::fprintf(out, "%s %s %zu %u\n", to_hex(c.pass).c_str(), to_hex(c.salt).c_str(), c.length, c.rounds);
    std::fclose(out);

    const auto script = std::filesystem::path(__FILE__).parent_path() / "bcrypt_peer.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' < '" + request + "'";
    std::vector<std::string> keys;
    if (FILE* in = popen(command.c_str(), "r")) {
        std::string line;
        for (int ch; (ch = std::fgetc(in)) != EOF;) {
            if (ch == '\n') {
                keys.push_back(line);
                line.clear();
            } else {
                line += static_cast<char>(ch);
            }
        }
        if (pclose(in) != 0)
            keys.clear();
    }
    unlink(request.c_str());
    return keys;
}

std::string our_key(const kdf_case& c, blowfish_variant round)
{
    bytes key(c.length, 0);
    if (bcrypt_pbkdf(c.pass, c.salt, key, c.rounds, round) != 0)
        return "refused";
    return to_hex(key);
}

// Every case in every Blowfish round this processor can run.
void expect_same_as_peer(const std::vector<kdf_case>& cases)
{
    const auto theirs = peer_keys(cases);
    ASSERT_EQ(theirs.size(), cases.size()) << "python3-bcrypt did not answer for every case";
    for (blowfish_variant round : rounds_here())
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            EXPECT_EQ(our_key(c, round), theirs[i])
                << name_of(round) << " round, passphrase of " << c.pass.size() << " bytes, salt of "
                << c.salt.size() << ", key of " << c.length << ", rounds " << c.rounds;
        }
}

constexpr size_t salt_lengths[] = {1, 16, 64, size_t{1} << 20};
constexpr size_t key_lengths[] = {1, 32, 33, 64, 100, 512};

}  // namespace

// Every passphrase length from 1 to 200 and every byte value, at one round.
TEST(BcryptPbkdfDifferential, EveryPassphraseLength)
{
    std::vector<kdf_case> cases;
    std::bitset<256> seen;
    for (size_t n = 1; n <= 200; ++n) {
        kdf_case c{passphrase(n), salt_of(salt_lengths[n % 3], n), n % 2 ? size_t{32} : size_t{1}, 1};
        for (uint8_t b : c.pass)
            seen.set(b);
        cases.push_back(std::move(c));
    }
    ASSERT_TRUE(seen.all());
    expect_same_as_peer(cases);
}

// Every salt length with every key length, which covers the spreading of
// key bytes over blocks (33: 17 and 16 bytes; 512: 16 blocks of 32).
TEST(BcryptPbkdfDifferential, EverySaltAndKeyLength)
{
    std::vector<kdf_case> cases;
    uint32_t seed = 1000;
    for (size_t salt_length : salt_lengths)
        for (size_t key_length : key_lengths) {
            ++seed;
            cases.push_back({passphrase(seed % 200 + 1), salt_of(salt_length, seed), key_length, 1});
        }
    expect_same_as_peer(cases);
}

// More rounds: every key length at 2 rounds, and 42 rounds, the default,
// for the 32-byte key of secret key files and a few others.
TEST(BcryptPbkdfDifferential, SeveralRounds)
{
    std::vector<kdf_case> cases;
    uint32_t seed = 2000;
    for (size_t key_length : key_lengths) {
        ++seed;
        cases.push_back({passphrase(seed % 200 + 1), salt_of(salt_lengths[seed % 4], seed), key_length, 2});
    }
    cases.push_back({from_text("correct horse battery staple"), salt_of(16, 1), 32, 42});
    cases.push_back({passphrase(200), salt_of(64, 2), 33, 42});
    cases.push_back({passphrase(1), salt_of(size_t{1} << 20, 3), 1, 42});
    expect_same_as_peer(cases);
}

// The peer stops at 512 bytes. Block c of any key length is the same 32
// bytes, so the first 16 blocks of a 1024-byte key (positions c - 1 + 32 i)
// must be the blocks of the peer's 512-byte key (positions c - 1 + 16 i).
TEST(BcryptPbkdfDifferential, LongestKeyFollowsTheSameBlocks)
{
    const kdf_case c{passphrase(100), salt_of(16, 4), 512, 1};
    const auto theirs = peer_keys({c});
    ASSERT_EQ(theirs.size(), 1u);
    const bytes peer = from_hex(theirs[0]);
    ASSERT_EQ(peer.size(), 512u);

    for (blowfish_variant round : rounds_here()) {
        bytes ours(1024, 0);
        ASSERT_EQ(bcrypt_pbkdf(c.pass, c.salt, ours, c.rounds, round), 0);
        for (size_t block = 0; block < 16; ++block)
            for (size_t i = 0; i < 32; ++i)
                ASSERT_EQ(ours[block + 32 * i], peer[block + 16 * i])
                    << name_of(round) << " round, block " << block + 1 << ", byte " << i;
    }
}
