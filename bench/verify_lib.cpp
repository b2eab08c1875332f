// Verification through the library, in memory, against its floor and
// against the command.
//
// 1. A 1 KiB signed message verified in memory with a parsed key
//    (kivo_verify_signed), against libsodium's crypto_sign_verify_detached
//    alone on the same message, signature and key: what the library adds
//    is the parse of the signed message and the fingerprint check. Goal:
//    at most 1.2x. The two alternate in rounds of RUNS calls each; the
//    ratio printed is the median of the rounds'.
// 2. 10,000 verifications of distinct 1 KiB messages and their detached
//    signatures in one process (kivo_verify, the key parsed once), against
//    10,000 runs of `kivo -V -q -p KEY -m MSG -x SIG` over the same files.
//    Printed twice: verifying bytes already in memory, and reading both
//    files with kivo_file_read first, as a program that verifies downloads
//    would.
//
// KIVO names the binary (default: ../kivo beside this program's build
// directory), KIVO_BENCH_DIR the directory for the files (default /tmp),
// KIVO_BENCH_VERIFICATIONS the number of signatures of part 2 (default
// 10000).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <sodium.h>

#include "child_process.hpp"
#include "kivo.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_verify_lib: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const void* data, size_t size)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The record in an armored text: the base64 lines after its ident line, up
// to the END line, decoded.
std::vector<uint8_t> record_of(const std::string& text, size_t from)
{
    size_t start = text.find('\n', text.find("ident:", from)) + 1;
    size_t end = text.find("-----END", start);
    std::vector<uint8_t> out(256);
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data() + start, end - start, "\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        die("cannot decode a record");
    out.resize(len);
    return out;
}

// Text of 1 KiB without zero bytes or markers, different for each seed.
std::string message_of(uint64_t seed)
{
    std::string m(1024, ' ');
    uint64_t x = 0x9e3779b97f4a7c15u ^ (seed * 0xbf58476d1ce4e5b9u);
    for (size_t i = 0; i < m.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        m[i] = (i % 65 == 64) ? '\n' : static_cast<char>('a' + x % 26);
    }
    return m;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The name of message i's file, "mI" (its signature "mI.sig").
std::string file_name(size_t i)
{
    std::string name(1, 'm');
    name += std::to_string(i);
    return name;
}

std::string default_kivo()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "kivo";
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/../kivo";
}

}  // namespace

int main()
{
    const char* env = std::getenv("KIVO");
    const std::string kivo = env ? env : default_kivo();
    env = std::getenv("KIVO_BENCH_DIR");
    std::string dir_template = std::string(env ? env : "/tmp") + "/kivo_bench_verify_lib.XXXXXX";
    if (!mkdtemp(dir_template.data()))
        die("mkdtemp");
    const fs::path dir = dir_template;
    env = std::getenv("KIVO_BENCH_VERIFICATIONS");
    const size_t count = env ? std::strtoul(env, nullptr, 10) : 10000;

    if (kivo_init() != 0)
        die("kivo_init");
    const std::string pub_path = dir / "key.pub", sec_path = dir / "key.sec";
    if (bench::run({kivo, "-G", "-n", "-i", "bench", "-p", pub_path, "-s", sec_path}).status != 0)
        die("key generation with " + kivo + " failed");
    const std::string pub_text = read_file(pub_path), sec_text = read_file(sec_path);
    kivo_pubkey* pk = nullptr;
    kivo_seckey* sk = nullptr;
    if (kivo_pubkey_parse(bytes(pub_text), pub_text.size(), "key.pub", &pk, nullptr) != KIVO_OK ||
        kivo_seckey_parse(bytes(sec_text), sec_text.size(), "key.sec", &sk, nullptr) != KIVO_OK ||
        kivo_seckey_unlock(sk, nullptr, nullptr, nullptr) != KIVO_OK)
        die("the key pair does not parse");

    // 1. One signed message, the library against libsodium alone.
    {
        const std::string message = message_of(0);
        kivo_buf signed_buf = {};
        if (kivo_sign(sk, bytes(message), message.size(), "m", KIVO_EMBED, &signed_buf, nullptr) != KIVO_OK)
            die("kivo_sign");
        const std::string signed_text(reinterpret_cast<const char*>(signed_buf.data), signed_buf.len);
        kivo_buf_free(&signed_buf);
        const std::vector<uint8_t> sig = record_of(signed_text, signed_text.find("-----BEGIN KIVO SIGNATURE-----"));
        const std::vector<uint8_t> key = record_of(pub_text, 0);
        if (sig.size() != 74 || key.size() != 76)
            die("unexpected record sizes");
        const uint8_t* ed_sig = sig.data() + 10;  // after sigalg and fingerprint
        const uint8_t* ed_key = key.data() + 12;  // after sigalg, encalg and fingerprint

        constexpr int runs = 20000, rounds = 15;
        std::vector<double> ratios, ours_ns, floor_ns;
        volatile int sink = 0;
        for (int round = 0; round < rounds; ++round) {
            auto start = clock_type::now();
            for (int i = 0; i < runs; ++i)
                sink = sink + kivo_verify_signed(pk, nullptr, nullptr, bytes(signed_text), signed_text.size(), "m",
                                                 nullptr, nullptr, nullptr);
            double ours = seconds_since(start);
            start = clock_type::now();
            for (int i = 0; i < runs; ++i)
                sink = sink + crypto_sign_verify_detached(ed_sig, bytes(message), message.size(), ed_key);
            double floor = seconds_since(start);
            ratios.push_back(ours / floor);
            ours_ns.push_back(ours / runs * 1e9);
            floor_ns.push_back(floor / runs * 1e9);
        }
        if (sink != 0)
            die("a verification failed");
        std::printf("kivo_verify_signed, 1 KiB in memory: %.0f ns; crypto_sign_verify_detached: %.0f ns\n",
                    median(ours_ns), median(floor_ns));
        std::printf("verify a 1 KiB signed message in memory / crypto_sign_verify_detached: %.3f (goal <= 1.2)\n",
                    median(ratios));
        std::fflush(stdout);
    }

    // 2. Distinct signatures: one process against a run of the command each.
    {
        std::vector<std::string> messages, sigs;
        for (size_t i = 0; i < count; ++i) {
            messages.push_back(message_of(i + 1));
            kivo_buf sig = {};
            if (kivo_sign(sk, bytes(messages.back()), 1024, "m", 0, &sig, nullptr) != KIVO_OK)
                die("kivo_sign");
            sigs.emplace_back(reinterpret_cast<const char*>(sig.data), sig.len);
            kivo_buf_free(&sig);
            const std::string name = file_name(i);
            write_file(dir / name, messages.back().data(), 1024);
            write_file(dir / (name + ".sig"), sigs.back().data(), sigs.back().size());
        }

        auto start = clock_type::now();
        for (size_t i = 0; i < count; ++i)
            if (kivo_verify(pk, nullptr, nullptr, bytes(messages[i]), 1024, bytes(sigs[i]), sigs[i].size(), "s",
                            nullptr) != KIVO_OK)
                die("kivo_verify failed");
        const double in_memory = seconds_since(start);

        start = clock_type::now();
        for (size_t i = 0; i < count; ++i) {
            const std::string name = dir / file_name(i);
            kivo_buf msg = {}, sig = {};
            if (kivo_file_read(name.c_str(), &msg, nullptr) != KIVO_OK ||
                kivo_file_read((name + ".sig").c_str(), &sig, nullptr) != KIVO_OK ||
                kivo_verify(pk, nullptr, nullptr, msg.data, msg.len, sig.data, sig.len, "s", nullptr) != KIVO_OK)
                die("reading and verifying failed");
            kivo_buf_free(&msg);
            kivo_buf_free(&sig);
        }
        const double with_reads = seconds_since(start);

        start = clock_type::now();
        for (size_t i = 0; i < count; ++i) {
            const std::string name = dir / file_name(i);
            if (bench::run({kivo, "-V", "-q", "-p", pub_path, "-m", name, "-x", name + ".sig"}).status != 0)
                die("kivo -V failed");
        }
        const double commands = seconds_since(start);

        std::printf("%zu verifications: in one process %.3f s (%.3f s reading the files too), %zu runs of kivo -V "
                    "%.3f s\n",
                    count, in_memory, with_reads, count, commands);
        std::printf("%zu verifications in one process / %zu runs of kivo -V: %.4f (goal <= 0.05)\n", count, count,
                    in_memory / commands);
        std::printf("%zu verifications reading the files in one process / %zu runs of kivo -V: %.4f (goal <= 0.05)\n",
                    count, count, with_reads / commands);
    }

    kivo_pubkey_free(pk);
    kivo_seckey_free(sk);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
