// Signing and verification of a 256 MiB message, detached and embedded, by
// the kivo binary, against sha512sum over the same file in the same run:
// pure Ed25519 hashes the message twice to sign and once to verify, so
// sha512sum is the yardstick. Each run is a child process; its wall time and
// peak memory (maximum resident set) are taken from wait4. The ratios are
// printed at the end.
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
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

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

struct run_result {
    double seconds;
    long max_rss_kib;
    int status;
};

run_result run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &stop);
    double seconds = double(stop.tv_sec - start.tv_sec) + double(stop.tv_nsec - start.tv_nsec) * 1e-9;
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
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

struct measured {
    std::vector<double> seconds;
    long max_rss_kib = 0;
    double median() const
    {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
};
std::map<std::string, measured>& results()
{
    static std::map<std::string, measured> r;
    return r;
}
std::vector<std::string>& order()
{
    static std::vector<std::string> o;
    return o;
}

void bench_command(benchmark::State& state, const std::string& name, std::vector<std::string> args)
{
    measured& m = results()[name];
    if (m.seconds.empty())
        order().push_back(name);
    for (auto _ : state) {
        run_result r = run(args);
        if (r.status != 0) {
            state.SkipWithError((name + " failed").c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        m.seconds.push_back(r.seconds);
        m.max_rss_kib = std::max(m.max_rss_kib, r.max_rss_kib);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size));
    state.counters["max_rss_MiB"] = double(m.max_rss_kib) / 1024;
    const measured& base = results()["sha512sum"];
    if (name != "sha512sum" && !base.seconds.empty())
        state.counters["x_sha512sum"] = m.median() / base.median();
}

void sha512sum(benchmark::State& state) { bench_command(state, "sha512sum", {"sha512sum", config().message}); }
void sign_detached(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "sign detached", {c.kivo, "-S", "-s", c.sec, "-m", c.message, "-x", c.sig});
}
void sign_embedded(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "sign embedded", {c.kivo, "-S", "-e", "-s", c.sec, "-m", c.message, "-x", c.signed_message});
}
void verify_detached(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "verify detached", {c.kivo, "-V", "-q", "-p", c.pub, "-m", c.message, "-x", c.sig});
}
void verify_embedded(benchmark::State& state)
{
    const setting& c = config();
    bench_command(state, "verify embedded", {c.kivo, "-V", "-q", "-p", c.pub, "-x", c.signed_message});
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

    for (auto* b : {benchmark::RegisterBenchmark("sha512sum", sha512sum),
                    benchmark::RegisterBenchmark("kivo -S", sign_detached),
                    benchmark::RegisterBenchmark("kivo -S -e", sign_embedded),
                    benchmark::RegisterBenchmark("kivo -V", verify_detached),
                    benchmark::RegisterBenchmark("kivo -V (signed message)", verify_embedded)})
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double mib = double(c.size) / (1 << 20);
    const double base_time = results()["sha512sum"].median();
    std::printf("\nmessage %.0f MiB; medians of the runs; memory goal: max RSS <= 1.1 x input + 8 MiB = %.1f MiB\n",
                mib, 1.1 * mib + 8);
    std::printf("%-26s %10s %12s %12s %12s\n", "command", "median ms", "x sha512sum", "max RSS MiB", "RSS/input");
    for (const std::string& name : order()) {
        const measured& m = results()[name];
        double rss = double(m.max_rss_kib) / 1024;
        std::printf("%-26s %10.1f %12.3f %12.1f %12.3f\n", name.c_str(), m.median() * 1e3, m.median() / base_time,
                    rss, rss / mib);
    }
    for (const std::string& f : {c.message, c.sig, c.signed_message, c.pub, c.sec})
        unlink(f.c_str());
    rmdir(c.dir.c_str());
    return 0;
}
