// Signing and verification of a 256 MiB message, detached and embedded, by
// the kivo binary, against sha512sum over the same file in the same run:
// pure Ed25519 hashes the message twice to sign and once to verify, so
// sha512sum is the yardstick. Each run is a child process; its wall time,
// CPU time, system time and peak memory (maximum resident set) are taken
// from wait4. The ratios are printed at the end, with kivo's system time.
//
// sha512sum runs between any two runs of kivo, with the message warm in the
// page cache: the state of a busy machine, where the memory a run of kivo
// takes was not freed by kivo a moment before. On a virtual machine that
// gives free memory back to its host, that is where fresh memory costs most.
//
// KIVO names the binary (default: ../kivo beside this program's build
// directory), KIVO_BENCH_DIR the directory for the files (default /tmp),
// KIVO_BENCH_MIB the message size in MiB (default 256).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "child_process.hpp"

namespace {

using bench::run;
using bench::run_result;

struct setting {
    std::string kivo;
    std::string dir;
    size_t size = 0;
    std::string message, pub, sec, sig, signed_message;
};

setting& config()
{
    static setting s;
    return s;
}

// Text without zero bytes and without the markers, in lines of 64: a
// message that both forms can carry.
void write_message(const std::string& path, size_t size)
{
    std::vector<char> chunk(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15u;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (size_t done = 0; done < size;) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            chunk[i] = (i % 65 == 64) ? '\n' : static_cast<char>('a' + x % 26);
        }
        size_t n = std::min(chunk.size(), size - done);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct measured {
    std::vector<double> seconds, ratio, cpu_ratio, peer_seconds, sys_seconds;
    long max_rss_kib = 0;
};
std::vector<std::pair<std::string, measured>>& results()
{
    static std::vector<std::pair<std::string, measured>> r;
    return r;
}

// Every iteration runs sha512sum and then the command, back to back, so that
// both see the same load on a shared machine; the ratio is taken per pair
// and the median of the pairs reported. `fresh` removes the output before
// each run (outside the timing), so the command creates it anew.
void bench_command(benchmark::State& state, const std::string& name, std::vector<std::string> args,
                   const std::string& fresh = {})
{
    results().emplace_back(name, measured{});
    measured& m = results().back().second;
    for (auto _ : state) {
        run_result peer = run({"sha512sum", config().message});
        if (!fresh.empty())
            unlink(fresh.c_str());
        run_result r = run(args);
        if (r.status != 0 || peer.status != 0) {
            state.SkipWithError((name + " failed").c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        m.seconds.push_back(r.seconds);
        m.peer_seconds.push_back(peer.seconds);
        m.sys_seconds.push_back(r.sys_seconds);
        m.ratio.push_back(r.seconds / peer.seconds);
        m.cpu_ratio.push_back(r.cpu_seconds / peer.cpu_seconds);
        m.max_rss_kib = std::max(m.max_rss_kib, r.max_rss_kib);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size));
    state.counters["x_sha512sum"] = median(m.ratio);
    state.counters["cpu_x_sha512sum"] = median(m.cpu_ratio);
    state.counters["max_rss_MiB"] = double(m.max_rss_kib) / 1024;
}

void sign_detached(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "kivo -S", {c.kivo, "-S", "-s", c.sec, "-m", c.message, "-x", c.sig});
}
void sign_embedded_new(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "kivo -S -e, new output",
                  {c.kivo, "-S", "-e", "-s", c.sec, "-m", c.message, "-x", c.signed_message}, c.signed_message);
}
void sign_embedded_replacing(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "kivo -S -e, replacing",
                  {c.kivo, "-S", "-e", "-s", c.sec, "-m", c.message, "-x", c.signed_message});
}
void verify_detached(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "kivo -V", {c.kivo, "-V", "-q", "-p", c.pub, "-m", c.message, "-x", c.sig});
}
void verify_embedded(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "kivo -V, signed message", {c.kivo, "-V", "-q", "-p", c.pub, "-x", c.signed_message});
}

std::string default_kivo()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "kivo";
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../kivo";
}

}  // namespace

int main(int argc, char** argv)
{
    setting& c = config();
    const char* env = std::getenv("KIVO");
    c.kivo = env ? env : default_kivo();
    env = std::getenv("KIVO_BENCH_DIR");
    std::string base = env ? env : "/tmp";
    env = std::getenv("KIVO_BENCH_MIB");
    c.size = size_t(env ? std::strtoul(env, nullptr, 10) : 256) << 20;

    std::string tmpl = base + "/kivo_bench_sign.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    c.dir = tmpl;
    c.message = c.dir + "/message";
    c.pub = c.dir + "/key.pub";
    c.sec = c.dir + "/key.sec";
    c.sig = c.message + ".sig";
    c.signed_message = c.message + ".signed";
    write_message(c.message, c.size);
    if (run({c.kivo, "-G", "-n", "-i", "bench", "-p", c.pub, "-s", c.sec}).status != 0) {
        std::fprintf(stderr, "bench_sign: key generation with %s failed\n", c.kivo.c_str());
        return 1;
    }
    // Sign once before timing, so the verifications have their inputs and
    // every command starts with the message in the page cache.
    run({c.kivo, "-S", "-s", c.sec, "-m", c.message, "-x", c.sig});
    run({c.kivo, "-S", "-e", "-s", c.sec, "-m", c.message, "-x", c.signed_message});
    run({"sha512sum", c.message});

    for (auto* b : {benchmark::RegisterBenchmark("kivo -S", sign_detached),
                    benchmark::RegisterBenchmark("kivo -S -e (new output)", sign_embedded_new),
                    benchmark::RegisterBenchmark("kivo -S -e (replacing)", sign_embedded_replacing),
                    benchmark::RegisterBenchmark("kivo -V", verify_detached),
                    benchmark::RegisterBenchmark("kivo -V (signed message)", verify_embedded)})
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double mib = double(c.size) / (1 << 20);
    std::printf("\nmessage %.0f MiB; medians of the paired runs (sha512sum, then kivo)\n", mib);
    std::printf("goals: signing <= 2.2 x sha512sum, verification <= 1.2 x; max RSS <= 1.1 x input + 8 MiB = %.1f MiB\n",
                1.1 * mib + 8);
    std::printf("%-26s %9s %13s %9s %13s %11s %9s %10s\n", "command", "kivo ms", "sha512sum ms", "x wall",
                "x cpu time", "max RSS MiB", "RSS/input", "kivo sys s");
    for (const auto& [name, m] : results()) {
        double rss = double(m.max_rss_kib) / 1024;
        std::printf("%-26s %9.1f %13.1f %9.3f %13.3f %11.1f %9.3f %10.3f\n", name.c_str(), median(m.seconds) * 1e3,
                    median(m.peer_seconds) * 1e3, median(m.ratio), median(m.cpu_ratio), rss, rss / mib,
                    median(m.sys_seconds));
    }
    for (const std::string& f : {c.message, c.sig, c.signed_message, c.pub, c.sec})
        unlink(f.c_str());
    rmdir(c.dir.c_str());
    return 0;
}
