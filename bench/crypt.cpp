// Encryption and decryption of a 256 MiB file with the ephemeral-key scheme
// (keys made with -n, so no passphrase cost), binary and armored, by the kivo
// binary, against age with an X25519 recipient (-a for armored) on the same
// file in the same run. Every iteration runs age and then kivo, so both see
// the same load, and a run of kivo always follows another program with the
// file warm in the page cache: the state of a busy machine. Each is a child
// process whose wall time, system time and peak memory (maximum resident
// set) come from wait4. The ratios are printed at the end, medians over the
// iterations, with kivo's system time beside them.
//
// A binary message is one secret box over the whole file, checked before
// any output is opened, in a process that starts no thread. Its floor is
// secretbox_floor (bench/floor/): the file read whole, sealed or opened in
// place, written out, nothing else. The binary cases run it in every
// iteration too, before or after kivo by turns, and print kivo / floor,
// the median of the pairs, beside kivo / age.
//
// KIVO names the binary (default: ../kivo beside this program's build
// directory), FLOOR the floor program (default: secretbox_floor beside this
// program), AGE and AGE_KEYGEN the peer (default: age and age-keygen on
// the PATH), KIVO_BENCH_DIR the directory for the files (default /tmp),
// KIVO_BENCH_MIB the message size in MiB (default 256), KIVO_BENCH_RUNS the
// iterations of each case (default 9: memory that the system hands out for
// the first time costs widely varying time here, and the median steadies it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "child_process.hpp"

namespace {

using bench::run;
using bench::run_result;

struct setting {
    std::string kivo, floor, age, age_keygen;
    std::string dir;
    size_t size = 0;
    std::string message, alice_pub, alice_sec, bob_pub, bob_sec, age_key, age_recipient;
};

setting& config()
{
    static setting s;
    return s;
}

std::string in_dir(const char* name) { return config().dir + "/" + name; }

void must(const std::vector<std::string>& args, const char* out = "/dev/null")
{
    if (run(args, out).status != 0) {
        std::fprintf(stderr, "bench_crypt: %s failed\n", args[0].c_str());
        std::exit(1);
    }
}

// Random bytes: neither side gains from compressible or textual input.
void write_message(const std::string& path, size_t size)
{
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9e3779b97f4a7c15u;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (size_t done = 0; done < size;) {
        for (uint64_t& v : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            v = x;
        }
        size_t n = std::min(chunk.size() * sizeof(uint64_t), size - done);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

bool same_file(const std::string& a, const std::string& b)
{
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        size_t n = std::fread(x.data(), 1, x.size(), fa);
        size_t m = std::fread(y.data(), 1, y.size(), fb);
        if (n != m || std::memcmp(x.data(), y.data(), n) != 0)
            same = false;
        if (n == 0)
            break;
    }
    if (fa)
        std::fclose(fa);
    if (fb)
        std::fclose(fb);
    return same;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct measured {
    std::vector<double> ours, peer, floor, ours_sys, floor_sys, over_floor;
    long ours_rss_kib = 0, peer_rss_kib = 0;
};
std::map<std::string, measured>& results()
{
    static std::map<std::string, measured> r;
    return r;
}

// One case: kivo's command and age's, and the floor's where it is given.
// Each writes a new output: the one left by the previous iteration is
// removed untimed, so that none is charged for the file system's truncation
// of it. age runs first; kivo and the floor take turns at going next.
void bench_pair(benchmark::State& state, const std::string& name, const std::vector<std::string>& ours,
                const std::string& ours_out, const std::vector<std::string>& peer, const std::string& peer_out,
                const std::vector<std::string>& floor = {}, const std::string& floor_out = {})
{
    measured& m = results()[name];
    bool ours_first = true;
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::string* out : {&peer_out, &ours_out, &floor_out})
            if (!out->empty())
                unlink(out->c_str());
        state.ResumeTiming();
        run_result p = run(peer);
        run_result o{}, f{};
        if (floor.empty()) {
            o = run(ours);
        } else if (ours_first) {
            o = run(ours);
            f = run(floor);
        } else {
            f = run(floor);
            o = run(ours);
        }
        ours_first = !ours_first;
        if (o.status != 0 || p.status != 0 || f.status != 0) {
            state.SkipWithError((name + (o.status ? ": kivo failed" : p.status ? ": age failed" : ": floor failed"))
                                    .c_str());
            return;
        }
        state.SetIterationTime(o.seconds);
        m.ours.push_back(o.seconds);
        m.ours_sys.push_back(o.sys_seconds);
        m.peer.push_back(p.seconds);
        if (!floor.empty()) {
            m.floor.push_back(f.seconds);
            m.floor_sys.push_back(f.sys_seconds);
            m.over_floor.push_back(o.seconds / f.seconds);
        }
        m.ours_rss_kib = std::max(m.ours_rss_kib, o.max_rss_kib);
        m.peer_rss_kib = std::max(m.peer_rss_kib, p.max_rss_kib);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config().size));
    state.counters["age_ms"] = median(m.peer) * 1e3;
    state.counters["x_age"] = median(m.ours) / median(m.peer);
    if (!m.over_floor.empty())
        state.counters["x_floor"] = median(m.over_floor);
    state.counters["max_rss_MiB"] = double(m.ours_rss_kib) / 1024;
}

void encrypt_binary(benchmark::State& state)
{
    const setting& c = config();
    bench_pair(state, "binary encryption",
               {c.kivo, "-E", "-b", "-p", c.bob_pub, "-s", c.alice_sec, "-m", c.message, "-x", in_dir("kivo.bin")},
               in_dir("kivo.bin"), {c.age, "-e", "-r", c.age_recipient, "-o", in_dir("age.bin"), c.message},
               in_dir("age.bin"), {c.floor, "seal", c.message, in_dir("floor.bin")}, in_dir("floor.bin"));
}
void decrypt_binary(benchmark::State& state)
{
    const setting& c = config();
    bench_pair(state, "binary decryption",
               {c.kivo, "-D", "-p", c.alice_pub, "-s", c.bob_sec, "-x", in_dir("kivo.bin"), "-m", in_dir("kivo.out")},
               in_dir("kivo.out"), {c.age, "-d", "-i", c.age_key, "-o", in_dir("age.out"), in_dir("age.bin")},
               in_dir("age.out"), {c.floor, "open", in_dir("floor.bin"), in_dir("floor.out")}, in_dir("floor.out"));
}
void encrypt_armored(benchmark::State& state)
{
    const setting& c = config();
    bench_pair(state, "armored encryption",
               {c.kivo, "-E", "-p", c.bob_pub, "-s", c.alice_sec, "-m", c.message, "-x", in_dir("kivo.asc")},
               in_dir("kivo.asc"), {c.age, "-e", "-a", "-r", c.age_recipient, "-o", in_dir("age.asc"), c.message},
               in_dir("age.asc"));
}
void decrypt_armored(benchmark::State& state)
{
    const setting& c = config();
    bench_pair(state, "armored decryption",
               {c.kivo, "-D", "-p", c.alice_pub, "-s", c.bob_sec, "-x", in_dir("kivo.asc"), "-m", in_dir("kivo.out")},
               in_dir("kivo.out"), {c.age, "-d", "-i", c.age_key, "-o", in_dir("age.out"), in_dir("age.asc")},
               in_dir("age.out"));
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

std::string beside_this_program(const char* name)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

std::string env_or(const char* name, std::string fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

std::string first_line(const std::string& path)
{
    char line[256] = {};
    FILE* f = std::fopen(path.c_str(), "r");
    if (f) {
        if (!std::fgets(line, sizeof line, f))
            line[0] = 0;
        std::fclose(f);
    }
    line[std::strcspn(line, "\n")] = 0;
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    setting& c = config();
    c.kivo = env_or("KIVO", default_kivo());
    c.floor = env_or("FLOOR", beside_this_program("secretbox_floor"));
    c.age = env_or("AGE", "age");
    c.age_keygen = env_or("AGE_KEYGEN", "age-keygen");
    std::string base = env_or("KIVO_BENCH_DIR", "/tmp");
    c.size = size_t(std::strtoul(env_or("KIVO_BENCH_MIB", "256").c_str(), nullptr, 10)) << 20;
    const long runs = std::max(1L, std::strtol(env_or("KIVO_BENCH_RUNS", "9").c_str(), nullptr, 10));

    std::string tmpl = base + "/kivo_bench_crypt.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    c.dir = tmpl;
    c.message = in_dir("message");
    c.alice_pub = in_dir("alice.pub");
    c.alice_sec = in_dir("alice.sec");
    c.bob_pub = in_dir("bob.pub");
    c.bob_sec = in_dir("bob.sec");
    c.age_key = in_dir("age.key");
    write_message(c.message, c.size);
    must({c.kivo, "-G", "-n", "-i", "alice", "-p", c.alice_pub, "-s", c.alice_sec});
    must({c.kivo, "-G", "-n", "-i", "bob", "-p", c.bob_pub, "-s", c.bob_sec});
    must({c.age_keygen, "-o", c.age_key});
    must({c.age_keygen, "-y", c.age_key}, in_dir("age.recipient").c_str());
    c.age_recipient = first_line(in_dir("age.recipient"));

    // One untimed round first: it proves that both sides give back the
    // message, leaves the inputs of the decryptions in place, and puts the
    // message in the page cache for everybody.
    must({c.kivo, "-E", "-b", "-p", c.bob_pub, "-s", c.alice_sec, "-m", c.message, "-x", in_dir("kivo.bin")});
    must({c.kivo, "-E", "-p", c.bob_pub, "-s", c.alice_sec, "-m", c.message, "-x", in_dir("kivo.asc")});
    must({c.age, "-e", "-r", c.age_recipient, "-o", in_dir("age.bin"), c.message});
    must({c.age, "-e", "-a", "-r", c.age_recipient, "-o", in_dir("age.asc"), c.message});
    for (const char* form : {"kivo.bin", "kivo.asc"}) {
        must({c.kivo, "-D", "-p", c.alice_pub, "-s", c.bob_sec, "-x", in_dir(form), "-m", in_dir("kivo.out")});
        if (!same_file(c.message, in_dir("kivo.out"))) {
            std::fprintf(stderr, "bench_crypt: kivo did not give the message back from %s\n", form);
            return 1;
        }
    }
    must({c.floor, "seal", c.message, in_dir("floor.bin")});
    must({c.floor, "open", in_dir("floor.bin"), in_dir("floor.out")});
    if (!same_file(c.message, in_dir("floor.out"))) {
        std::fprintf(stderr, "bench_crypt: the floor did not give the message back\n");
        return 1;
    }
    for (const char* form : {"age.bin", "age.asc"}) {
        must({c.age, "-d", "-i", c.age_key, "-o", in_dir("age.out"), in_dir(form)});
        if (!same_file(c.message, in_dir("age.out"))) {
            std::fprintf(stderr, "bench_crypt: age did not give the message back from %s\n", form);
            return 1;
        }
    }
    const long armored_size = file_size(in_dir("kivo.asc"));

    for (auto* b : {benchmark::RegisterBenchmark("binary encryption", encrypt_binary),
                    benchmark::RegisterBenchmark("binary decryption", decrypt_binary),
                    benchmark::RegisterBenchmark("armored encryption", encrypt_armored),
                    benchmark::RegisterBenchmark("armored decryption", decrypt_armored)})
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(runs);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double mib = double(c.size) / (1 << 20);
    std::printf("\nmessage %.0f MiB, armored container %.1f MiB; medians of alternating runs, kivo / age:\n", mib,
                double(armored_size) / (1 << 20));
    auto time_ratio = [&](const char* name, double goal) {
        const measured& m = results()[name];
        if (m.ours.empty() || m.peer.empty())
            return;
        double ours = median(m.ours), peer = median(m.peer);
        std::printf("%-40s %6.3f (goal <= %.1f; kivo %.0f ms, age %.0f ms; kivo sys %.3f s)\n",
                    (std::string(name) + " time kivo / age:").c_str(), ours / peer, goal, ours * 1e3, peer * 1e3,
                    median(m.ours_sys));
    };
    auto floor_ratio = [&](const char* name, double goal) {
        const measured& m = results()[name];
        if (m.over_floor.empty())
            return;
        std::printf("%-40s %6.3f (goal <= %.1f; kivo %.0f ms, floor %.0f ms, age %.0f ms; sys kivo %.3f s, "
                    "floor %.3f s)\n",
                    (std::string(name) + " time kivo / floor:").c_str(), median(m.over_floor), goal,
                    median(m.ours) * 1e3, median(m.floor) * 1e3, median(m.peer) * 1e3, median(m.ours_sys),
                    median(m.floor_sys));
    };
    time_ratio("binary encryption", 0.9);
    floor_ratio("binary encryption", 1.1);
    time_ratio("binary decryption", 0.9);
    floor_ratio("binary decryption", 1.1);
    time_ratio("armored encryption", 0.6);
    time_ratio("armored decryption", 0.6);

    // Memory goals are fractions of the input: the file for the binary
    // decryption (1.1 x file + 8 MiB), the message for the armored cases
    // (2.5 x message).
    auto memory = [&](const char* name, double input_mib, double goal) {
        const measured& m = results()[name];
        if (m.ours.empty())
            return;
        double rss = double(m.ours_rss_kib) / 1024;
        std::printf("%-40s %6.3f (goal <= %.3f; %.1f MiB, age %.1f MiB)\n",
                    (std::string(name) + " peak memory / input:").c_str(), rss / input_mib, goal, rss,
                    double(m.peer_rss_kib) / 1024);
    };
    const double binary_mib = double(file_size(in_dir("kivo.bin"))) / (1 << 20);
    memory("binary decryption", binary_mib, 1.1 + 8 / binary_mib);
    memory("armored encryption", mib, 2.5);
    memory("armored decryption", mib, 2.5);

    for (const char* f : {"message", "alice.pub", "alice.sec", "bob.pub", "bob.sec", "age.key", "age.recipient",
                          "kivo.bin", "kivo.asc", "kivo.out", "age.bin", "age.asc", "age.out", "floor.bin",
                          "floor.out"})
        unlink(in_dir(f).c_str());
    rmdir(c.dir.c_str());
    return 0;
}
