// A keyring of 1,000,001 keys: loading it and finding its last entry,
// against `wc -l` over the same file, and the peak memory of a lookup.
//
//   bench_keyring [benchmark flags]
//
// Prints the time ratios to `wc -l` and the peak resident size of a lookup
// run as a process of its own, against the size of the file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/wiped.hpp"
#include "keys/keyring.hpp"

extern char** environ;

namespace {

constexpr int key_count = kivo::keyring_limit;

std::string home;
std::string ring_path;
std::string last_ident;
off_t ring_size = 0;

// Mean seconds per iteration of each timed benchmark, for the ratios.
double lookup_seconds = 0, process_seconds = 0, wc_seconds = 0, decode_seconds = 0;
long lookup_max_rss_kb = 0;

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

// Writes the keyring as public key files joined end to end.
void make_keyring()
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

    FILE* out = std::fopen(ring_path.c_str(), "w");
    if (!out) {
        std::perror(ring_path.c_str());
        std::exit(1);
    }
    uint64_t state = 0x9e3779b97f4a7c15u;
    char text[256];
    for (int i = 0; i < key_count; ++i) {
        kivo::pubkey key;
        fill_key(key, state);
        ptrdiff_t n = kivo::b64_encode(kivo::bytes_of(key), text);
        std::fprintf(out, "-----BEGIN KIVO PUBLIC KEY-----\nident:%s\n%.76s\n%s\n-----END KIVO PUBLIC KEY-----\n",
                     ident_of(i).c_str(), text, text + 76);
        (void)n;
    }
    if (std::fclose(out) != 0) {
        std::perror(ring_path.c_str());
        std::exit(1);
    }
    last_ident = ident_of(key_count - 1);
    struct stat st;
    ::stat(ring_path.c_str(), &st);
    ring_size = st.st_size;
}

// Runs argv to its end with standard output discarded; returns the wall
// time and, through `rss_kb`, the child's peak resident size.
double run(std::vector<std::string> args, long* rss_kb = nullptr)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status = 0;
    struct rusage usage;
    ::wait4(pid, &status, 0, &usage);
    auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    if (rss_kb)
        *rss_kb = usage.ru_maxrss;
    return std::chrono::duration<double>(stop - start).count();
}

// Load the whole keyring and find its last entry, in this process.
void BM_keyring_lookup_last(benchmark::State& state)
{
    kivo::pubkey key;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        kivo::detail::reset_keyring();
        kivo::find_public_key(nullptr, last_ident.c_str(), key);
        benchmark::DoNotOptimize(key);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    lookup_seconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * ring_size);
}

// The same lookup as a process of its own: start-up included, and its peak
// memory measured alone.
void BM_keyring_lookup_process(benchmark::State& state)
{
    double total = 0;
    for (auto _ : state) {
        double seconds = run({"/proc/self/exe", "--lookup", last_ident}, &lookup_max_rss_kb);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    process_seconds = total / static_cast<double>(state.iterations());
}

void BM_wc_l(benchmark::State& state)
{
    double total = 0;
    for (auto _ : state) {
        double seconds = run({"wc", "-l", ring_path});
        state.SetIterationTime(seconds);
        total += seconds;
    }
    wc_seconds = total / static_cast<double>(state.iterations());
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
    double total = 0;
    kivo::pubkey key;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < key_count; ++i)
            benchmark::DoNotOptimize(kivo::b64_decode(texts[static_cast<size_t>(i) % distinct], kivo::bytes_of(key)));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    decode_seconds = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_keyring_lookup_last)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_keyring_lookup_process)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_wc_l)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_decode_all_keys)->Unit(benchmark::kMillisecond)->UseRealTime();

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

    make_keyring();
    // The file is read once before any timing, so every contender finds it
    // in the page cache.
    run({"wc", "-l", ring_path});

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nkeyring: %d keys, %lld bytes\n", key_count, static_cast<long long>(ring_size));
    if (wc_seconds > 0) {
        if (lookup_seconds > 0)
            std::printf("lookup of the last key / wc -l:            %.2fx (goal <= 6x)\n",
                        lookup_seconds / wc_seconds);
        if (process_seconds > 0)
            std::printf("lookup as a process / wc -l:               %.2fx\n", process_seconds / wc_seconds);
    }
    if (lookup_seconds > 0 && decode_seconds > 0)
        std::printf("base64 decoding's share of the lookup:      %.0f%%\n", 100 * decode_seconds / lookup_seconds);
    if (lookup_max_rss_kb > 0)
        std::printf("peak memory of a lookup / keyring size:     %.2fx (goal <= 2x; %ld KiB)\n",
                    static_cast<double>(lookup_max_rss_kb) * 1024 / static_cast<double>(ring_size),
                    lookup_max_rss_kb);
    std::filesystem::remove_all(home);
    return 0;
}
