// bcrypt_pbkdf at the parameters of every secret key file (42 rounds, a
// 16-byte salt, a 32-byte key) against python3-bcrypt on the same inputs,
// in the same run. The calls alternate, one of ours and one of the peer's,
// so that a change in the machine's load or clock falls on both alike; the
// peer times each derivation itself, so its interpreter is not counted.
// Prints the median of the per-pair ratios: for the default call, which
// times both Blowfish rounds and takes the faster, and for each round
// alone, as far as the processor can run it.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "keys/bcrypt_pbkdf.hpp"

namespace {

constexpr uint32_t rounds = 42;
const std::string pass = "correct horse battery staple";
constexpr std::array<uint8_t, 16> salt = {0x3c, 0x91, 0x07, 0xe2, 0x55, 0xaa, 0x10, 0x6f,
                                          0xd4, 0x28, 0x7b, 0x01, 0xc9, 0x36, 0xee, 0x82};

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

// python3-bcrypt in a child process: one derivation per request line, one
// line with its time in seconds per answer.
struct peer {
    pid_t pid = -1;
    FILE* requests = nullptr;
    FILE* answers = nullptr;

    bool start()
    {
        const auto script =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "unit" / "bcrypt_peer.py";
        const std::string pass_hex = to_hex({reinterpret_cast<const uint8_t*>(pass.data()), pass.size()});
        const std::string salt_hex = to_hex(salt);
        const std::string length = "32", count = std::to_string(rounds);
        int to_peer[2], from_peer[2];
        if (pipe(to_peer) != 0 || pipe(from_peer) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(to_peer[0], 0);
            dup2(from_peer[1], 1);
            close(to_peer[1]);
            close(from_peer[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), "--serve", pass_hex.c_str(), salt_hex.c_str(),
                  length.c_str(), count.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_peer[0]);
        close(from_peer[1]);
        requests = fdopen(to_peer[1], "w");
        answers = fdopen(from_peer[0], "r");
        return pid > 0 && requests && answers;
    }

    // Seconds of one derivation, or a negative number when the peer failed.
    double derive()
    {
        double seconds = -1;
        if (std::fputs("go\n", requests) == EOF || std::fflush(requests) != 0 ||
            std::fscanf(answers, "%lf", &seconds) != 1)
            return -1;
        return seconds;
    }

    ~peer()
    {
        if (requests)
            std::fclose(requests);
        if (answers)
            std::fclose(answers);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

double ours_once(kivo::blowfish_variant variant)
{
    std::array<uint8_t, 32> key{};
    const std::span<const uint8_t> pass_bytes(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
    const auto start = std::chrono::steady_clock::now();
    const int status = kivo::bcrypt_pbkdf(pass_bytes, salt, key, rounds, variant);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(key);
    return status == 0 ? seconds : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reported time: ours. Counters: the peer's median time and the median
// of the ratios ours / theirs over the pairs of calls. The default call
// (the variant chosen by timing both, that timing included) carries the
// goal; each variant alone is shown beside it.
void against_python3_bcrypt(benchmark::State& state, kivo::blowfish_variant variant, const char* what)
{
    if (!kivo::can_run(variant)) {
        state.SkipWithError("this processor cannot run that variant");
        return;
    }
    peer python;
    if (!python.start() || python.derive() < 0) {  // the first call also loads the module
        state.SkipWithError("python3-bcrypt did not start");
        return;
    }
    std::vector<double> ours, theirs, ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double mine, peers;
        if (ours_first) {
            mine = ours_once(variant);
            peers = python.derive();
        } else {
            peers = python.derive();
            mine = ours_once(variant);
        }
        ours_first = !ours_first;
        if (mine < 0 || peers <= 0) {
            state.SkipWithError(mine < 0 ? "bcrypt_pbkdf refused" : "python3-bcrypt did not answer");
            return;
        }
        state.SetIterationTime(mine);
        ours.push_back(mine);
        theirs.push_back(peers);
        ratios.push_back(mine / peers);
    }
    state.counters["kivo_ms"] = 1e3 * median(ours);
    state.counters["python3_bcrypt_ms"] = 1e3 * median(theirs);
    state.counters["ratio"] = median(ratios);
    std::printf("bcrypt_pbkdf, 42 rounds, %s, %zu pairs of calls: kivo %.1f ms, python3-bcrypt %.1f ms (medians), "
                "median ratio %.3f%s\n",
                what, ratios.size(), 1e3 * median(ours), 1e3 * median(theirs), median(ratios),
                variant == kivo::blowfish_variant::faster ? " (goal <= 0.9)" : "");
}

BENCHMARK_CAPTURE(against_python3_bcrypt, chosen, kivo::blowfish_variant::faster, "the faster variant, chosen by timing")
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against_python3_bcrypt, portable, kivo::blowfish_variant::portable, "portable round only")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(against_python3_bcrypt, bmi, kivo::blowfish_variant::bmi, "BMI round only")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
