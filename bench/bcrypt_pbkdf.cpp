// bcrypt_pbkdf at the parameters of every secret key file (42 rounds, a
// 16-byte salt, a 32-byte key) against python3-bcrypt on the same inputs,
// in the same run. The peer times each derivation itself, so its
// interpreter's start is not counted. Prints the ratio of the medians and
// of the fastest calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keys/bcrypt_pbkdf.hpp"

namespace {

constexpr uint32_t rounds = 42;
constexpr int iterations = 2;
constexpr int repetitions = 15;
const std::string pass = "correct horse battery staple";
constexpr std::array<uint8_t, 16> salt = {0x3c, 0x91, 0x07, 0xe2, 0x55, 0xaa, 0x10, 0x6f,
                                          0xd4, 0x28, 0x7b, 0x01, 0xc9, 0x36, 0xee, 0x82};

std::vector<double> ours, theirs;

std::string to_hex(std::span<const uint8_t> data)
{
    std::string out;
    char two[3];
    for (uint8_t b : data) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

void kivo_bcrypt_pbkdf(benchmark::State& state)
{
    std::array<uint8_t, 32> key{};
    const std::span<const uint8_t> pass_bytes(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (kivo::bcrypt_pbkdf(pass_bytes, salt, key, rounds) != 0)
            state.SkipWithError("bcrypt_pbkdf refused");
        benchmark::DoNotOptimize(key);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void python3_bcrypt_kdf(benchmark::State& state)
{
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "unit" / "bcrypt_peer.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' --time " +
                                std::to_string(state.max_iterations) + " " +
                                to_hex({reinterpret_cast<const uint8_t*>(pass.data()), pass.size()}) + " " +
                                to_hex(salt) + " 32 " + std::to_string(rounds);
    FILE* peer = popen(command.c_str(), "r");
    if (!peer) {
        state.SkipWithError("python3-bcrypt did not start");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        if (std::fscanf(peer, "%lf", &seconds) != 1) {
            state.SkipWithError("python3-bcrypt did not answer");
            break;
        }
        state.SetIterationTime(seconds);
        theirs.push_back(seconds);
    }
    pclose(peer);
}

BENCHMARK(kivo_bcrypt_pbkdf)->Iterations(iterations)->Repetitions(repetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(python3_bcrypt_kdf)
    ->Iterations(iterations)
    ->Repetitions(repetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv)
{
    // Alternate the repetitions of both sides, so that a change in the
    // machine's load or clock falls on both alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!ours.empty() && !theirs.empty()) {
        std::printf("bcrypt_pbkdf, 42 rounds, median of %zu calls: kivo %.1f ms, python3-bcrypt %.1f ms, "
                    "ratio %.3f (goal <= 0.9)\n",
                    ours.size(), 1e3 * median(ours), 1e3 * median(theirs), median(ours) / median(theirs));
        std::printf("fastest calls: kivo %.1f ms, python3-bcrypt %.1f ms, ratio %.3f\n", 1e3 * fastest(ours),
                    1e3 * fastest(theirs), fastest(ours) / fastest(theirs));
    }
    return 0;
}
