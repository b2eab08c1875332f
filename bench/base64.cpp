// kivo's base64 against the resolver's b64_pton and b64_ntop, on 64 MiB of
// base64 text in lines of 76 characters, the shape of an armored message.
// Both sides run in the same process; the ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/base64.hpp"

namespace {

// 48 MiB of data make 64 MiB of base64 text.
constexpr size_t data_size = 48u << 20;

// The vector is built on the first call and shared from then on, so the encoders all read the same
// bytes. The fixed seed makes those bytes the same from run to run.
const std::vector<uint8_t>& data()
{
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(data_size);
        std::mt19937_64 rng(42);
        // Each step copies 8 whole bytes, so data_size must stay a multiple of 8 or the last copy
        // would run past the end. 48 << 20 is also a multiple of 3, so its base64 needs no
        // padding.
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t r = rng();
            std::memcpy(v.data() + i, &r, 8);
        }
        return v;
    }();
    return d;
}

const std::string& text_in_lines()
{
    static const std::string t = [] {
        std::string s(kivo::b64_lines_length(data_size), '\0');
        kivo::b64_encode_lines(data(), s);
        return s;
    }();
    return t;
}

void decode_kivo(benchmark::State& state)
{
    const std::string& text = text_in_lines();
    std::vector<uint8_t> out(data_size);
    for (auto _ : state) {
        ptrdiff_t n = kivo::b64_decode(text, out);
        if (n != static_cast<ptrdiff_t>(data_size))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts base64 text read, line ends included, not bytes of data produced;
    // decode_b64_pton counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void decode_b64_pton(benchmark::State& state)
{
    const std::string& text = text_in_lines();
    std::vector<uint8_t> out(data_size + 1);
    for (auto _ : state) {
        // b64_pton reads up to the terminating NUL, hence c_str(), and skips white space, so it
        // takes the same text with line ends as kivo's decoder.
        int n = b64_pton(text.c_str(), out.data(), out.size());
        if (n != static_cast<int>(data_size))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void encode_kivo(benchmark::State& state)
{
    // The extra byte is room for a terminating NUL, which b64_ntop needs too; the rate below
    // leaves it out with size() - 1.
    std::string text(kivo::b64_encoded_length(data_size) + 1, '\0');
    for (auto _ : state) {
        if (kivo::b64_encode(data(), text) < 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (text.size() - 1)));
}

void encode_kivo_lines(benchmark::State& state)
{
    std::string text(kivo::b64_lines_length(data_size), '\0');
    for (auto _ : state) {
        if (kivo::b64_encode_lines(data(), text) < 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// b64_ntop writes one unbroken line. Its time is the yardstick for both of kivo's encoders,
// including the one that also breaks lines.
void encode_b64_ntop(benchmark::State& state)
{
    std::string text(kivo::b64_encoded_length(data_size) + 1, '\0');
    for (auto _ : state) {
        if (b64_ntop(data().data(), data_size, text.data(), text.size()) < 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (text.size() - 1)));
}

BENCHMARK(decode_kivo)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_b64_pton)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_kivo)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_kivo_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_b64_ntop)->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's time per iteration.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Keyed by the benchmark's full name as the library reports it. Options such as UseRealTime()
    // add a suffix to that name, and the lookups in main would then find nothing.
    std::map<std::string, double> seconds;

    // Aggregates and failed runs are left out of the map. With repetitions, each run overwrites
    // the one before, so the last one counts.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Both inputs are built here, before any timing; otherwise the first encoder's loop would pay
    // for filling data().
    data();
    text_in_lines();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Divides the peer's time by kivo's, so 150 ms against 10 ms prints 15.0x. When either
    // benchmark was filtered out or failed, its line is silently omitted.
    auto ratio = [&](const char* what, const char* ours, const char* theirs, double goal) {
        auto a = reporter.seconds.find(ours);
        auto b = reporter.seconds.find(theirs);
        if (a == reporter.seconds.end() || b == reporter.seconds.end())
            return;
        double r = b->second / a->second;
        std::printf("%-34s %6.1fx faster than %s (goal %.0fx)\n", what, r, theirs, goal);
    };
    std::printf("\n64 MiB of base64 in lines of 76:\n");
    ratio("decode", "decode_kivo", "decode_b64_pton", 15);
    ratio("encode", "encode_kivo", "encode_b64_ntop", 2);
    ratio("encode in lines of 76", "encode_kivo_lines", "encode_b64_ntop", 2);
    return 0;
}
