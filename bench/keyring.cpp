// A keyring of 1,000,001 keys: loading it and finding its last entry,
// against `wc -l` over the same file in the same run, and the peak memory
// of a lookup against the size of the file. Smaller keyrings are timed too,
// in this process: one that stays on the heap, and two whose entries move
// to a reservation of their own too small for the file layer's huge-page
// hint.
//
//   bench_keyring [benchmark flags]
//
// The lookup is timed three ways: in this process through the library; as
// a process of its own (this program, run with --lookup IDENT); and as the
// real binary, `kivo -V` checking a signature whose key is the keyring's
// last entry. KIVO names the binary (default: ../kivo beside this
// program's build directory); without it that part is skipped.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "base/base64.hpp"
#include "child_process.hpp"
#include "base/failure.hpp"
#include "base/wiped.hpp"
#include "cli/report.hpp"
#include "cli/keyfiles.hpp"
#include "keys/keyring.hpp"


namespace {

constexpr int key_count = kivo::keyring_limit;

std::string home;
std::string ring_path;
std::string last_ident;
off_t ring_size = 0;

std::string kivo;  // the binary, or empty when it cannot make its files
std::string message, signature;

// The best (shortest) iteration of each timed benchmark, for the ratios:
// the machine may be shared, and other work only ever adds time.
double lookup_seconds = 0, process_seconds = 0, kivo_seconds = 0, wc_seconds = 0, decode_seconds = 0;
long lookup_max_rss_kb = 0, kivo_max_rss_kb = 0;

void keep_best(double& best, double seconds)
{
    if (best == 0 || seconds < best)
        best = seconds;
}

std::string ident_of(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "user%07d", i);
    return name;
}

void fill_key(kivo::pubkey& key, uint64_t& state)
{
    for (uint8_t& b : kivo::bytes_of(key)) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<uint8_t>(state >> 32);
    }
}

void make_home()
{
    char dir[] = "/tmp/kivo-bench-keyring-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    home = dir;
    std::filesystem::create_directory(home + "/.kivo");
    ring_path = home + "/.kivo/pubkeyring";
    ::setenv("HOME", home.c_str(), 1);
    last_ident = ident_of(key_count - 1);
}

// Writes a keyring of `count` keys as public key files joined end to end;
// the last one is `last_block` when given.
off_t write_keyring(const std::string& path, int count, const std::string& last_block)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
    uint64_t state = 0x9e3779b97f4a7c15u;
    char text[256];
    int generated = last_block.empty() ? count : count - 1;
    for (int i = 0; i < generated; ++i) {
        kivo::pubkey key;
        fill_key(key, state);
        kivo::b64_encode(kivo::bytes_of(key), text);
        std::fprintf(out, "-----BEGIN KIVO PUBLIC KEY-----\nident:%s\n%.76s\n%s\n-----END KIVO PUBLIC KEY-----\n",
                     ident_of(i).c_str(), text, text + 76);
    }
    std::fputs(last_block.c_str(), out);
    if (std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    struct stat st;
    ::stat(path.c_str(), &st);
    return st.st_size;
}

// The smaller keyrings, each in a home of its own, and the best lookup of
// the last key of each.
constexpr int small_counts[] = {100, 10'000, 30'000};
double small_seconds[std::size(small_counts)] = {};

std::string small_home(size_t i) { return home + "/small" + std::to_string(small_counts[i]); }

void make_small_keyrings()
{
    for (size_t i = 0; i < std::size(small_counts); ++i) {
        std::filesystem::create_directories(small_home(i) + "/.kivo");
        write_keyring(small_home(i) + "/.kivo/pubkeyring", small_counts[i], "");
    }
}

// Runs argv to its end with standard output discarded; returns the wall
// time and, through `rss_kb`, the child's peak resident size. A command
// that fails ends the benchmark, unless `status` is there to take it.
double run(const std::vector<std::string>& args, long* rss_kb = nullptr, int* status = nullptr)
{
    bench::run_result r = bench::run(args);
    bool ok = r.status == 0;
    if (status) {
        *status = ok ? 0 : 1;
    } else if (!ok) {
        std::fprintf(stderr, "bench_keyring: %s failed\n", args[0].c_str());
        std::exit(1);
    }
    if (rss_kb)
        *rss_kb = r.max_rss_kib;
    return r.seconds;
}

std::string default_kivo()
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "kivo";
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/')) + "/../kivo";
}

// A key pair for the last identity and a message signed with it, made by
// the binary; returns the public key file's text, or "" (and forgets the
// binary) when the binary cannot make them.
std::string make_signer()
{
    const char* env = std::getenv("KIVO");
    kivo = env ? env : default_kivo();
    std::string pub = home + "/last.pub", sec = home + "/last.sec";
    message = home + "/message";
    signature = message + ".sig";
    std::FILE* m = std::fopen(message.c_str(), "w");
    if (m) {
        std::fputs("a short letter\n", m);
        std::fclose(m);
    }
    int status = 1;
    run({kivo, "-G", "-n", "-i", last_ident, "-p", pub, "-s", sec}, nullptr, &status);
    if (status == 0)
        run({kivo, "-S", "-s", sec, "-m", message, "-x", signature}, nullptr, &status);
    std::FILE* in = status == 0 ? std::fopen(pub.c_str(), "r") : nullptr;
    if (!in) {
        std::fprintf(stderr, "bench_keyring: %s cannot make a signature; kivo -V is skipped\n", kivo.c_str());
        kivo.clear();
        return {};
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    std::fclose(in);
    return text;
}

// Load the whole keyring and find its last entry, in this process.
void BM_keyring_lookup_last(benchmark::State& state)
{
    kivo::pubkey key;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        kivo::find_public_key(nullptr, last_ident.c_str(), key);
        benchmark::DoNotOptimize(key);
        keep_best(lookup_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * ring_size);
}

// The same in a smaller keyring: its last entry, user(N - 1).
void BM_keyring_lookup_small(benchmark::State& state)
{
    auto i = static_cast<size_t>(state.range(0));
    ::setenv("HOME", small_home(i).c_str(), 1);
    std::string ident = ident_of(small_counts[i] - 1);
    kivo::pubkey key;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        kivo::find_public_key(nullptr, ident.c_str(), key);
        benchmark::DoNotOptimize(key);
        keep_best(small_seconds[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ::setenv("HOME", home.c_str(), 1);
}

// The same lookup as a process of its own: start-up included, and its peak
// memory measured alone.
void BM_keyring_lookup_process(benchmark::State& state)
{
    for (auto _ : state) {
        double seconds = run({"/proc/self/exe", "--lookup", last_ident}, &lookup_max_rss_kb);
        state.SetIterationTime(seconds);
        keep_best(process_seconds, seconds);
    }
}

// The real binary: `kivo -V` without -p finds the signer's key, the last
// entry, in the keyring. Checking a signature of a short message adds next
// to nothing.
void BM_kivo_verify(benchmark::State& state)
{
    if (kivo.empty()) {
        state.SkipWithError("no kivo binary");
        return;
    }
    for (auto _ : state) {
        double seconds = run({kivo, "-V", "-q", "-x", signature, "-m", message}, &kivo_max_rss_kb);
        state.SetIterationTime(seconds);
        keep_best(kivo_seconds, seconds);
    }
}

void BM_wc_l(benchmark::State& state)
{
    for (auto _ : state) {
        double seconds = run({"wc", "-l", ring_path});
        state.SetIterationTime(seconds);
        keep_best(wc_seconds, seconds);
    }
    state.SetBytesProcessed(state.iterations() * ring_size);
}

// The share of the lookup spent decoding base64: as many key texts, laid
// out as in the file, decoded from a set small enough to stay in the cache,
// as they are in the lookup, which decodes each text just after reading it.
void BM_decode_all_keys(benchmark::State& state)
{
    constexpr size_t distinct = 1024;
    std::vector<std::string> texts;
    uint64_t seed = 0x9e3779b97f4a7c15u;
    char text[256];
    for (size_t i = 0; i < distinct; ++i) {
        kivo::pubkey key;
        fill_key(key, seed);
        kivo::b64_encode(kivo::bytes_of(key), text);
        texts.push_back(std::string(text, 76) + "\n" + std::string(text + 76) + "\n");
    }
    kivo::pubkey key;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < key_count; ++i)
            benchmark::DoNotOptimize(kivo::b64_decode(texts[static_cast<size_t>(i) % distinct], kivo::bytes_of(key)));
        keep_best(decode_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(BM_keyring_lookup_last)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_keyring_lookup_small)->DenseRange(0, std::size(small_counts) - 1)->Unit(benchmark::kMicrosecond)
    ->UseRealTime()->Iterations(200);
BENCHMARK(BM_keyring_lookup_process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_kivo_verify)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_wc_l)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_decode_all_keys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--lookup") == 0) {
        try {
            kivo::pubkey key;
            kivo::find_public_key(nullptr, argv[2], key);
            return 0;
        } catch (const kivo::failure& f) {
            kivo::report(f, "bench_keyring");
            return 1;
        }
    }

    make_home();
    ring_size = write_keyring(ring_path, key_count, make_signer());
    make_small_keyrings();
    // The file is read once before any timing, so every contender finds it
    // in the page cache.
    run({"wc", "-l", ring_path});

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nkeyring: %d keys, %lld bytes; ratios of the best runs\n", key_count,
                static_cast<long long>(ring_size));
    if (wc_seconds > 0) {
        if (lookup_seconds > 0)
            std::printf("lookup of the last key / wc -l:            %.2fx (goal <= 6x)\n",
                        lookup_seconds / wc_seconds);
        if (process_seconds > 0)
            std::printf("lookup as a process / wc -l:               %.2fx\n", process_seconds / wc_seconds);
        if (kivo_seconds > 0)
            std::printf("kivo -V from the keyring / wc -l:          %.2fx\n", kivo_seconds / wc_seconds);
    }
    if (lookup_seconds > 0 && decode_seconds > 0)
        std::printf("base64 decoding's share of the lookup:      %.0f%%\n", 100 * decode_seconds / lookup_seconds);
    for (size_t i = 0; i < std::size(small_counts); ++i)
        if (small_seconds[i] > 0)
            std::printf("lookup of the last of %d keys, best run:  %.3f ms\n", small_counts[i],
                        1000 * small_seconds[i]);
    if (lookup_max_rss_kb > 0)
        std::printf("peak memory of a lookup / keyring size:     %.2fx (goal <= 2x; %ld KiB)\n",
                    static_cast<double>(lookup_max_rss_kb) * 1024 / static_cast<double>(ring_size),
                    lookup_max_rss_kb);
    if (kivo_max_rss_kb > 0)
        std::printf("peak memory of kivo -V / keyring size:      %.2fx (%ld KiB)\n",
                    static_cast<double>(kivo_max_rss_kb) * 1024 / static_cast<double>(ring_size), kivo_max_rss_kb);
    std::filesystem::remove_all(home);
    return 0;
}
