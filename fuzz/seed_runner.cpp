// A plain main for a fuzz target, in place of libFuzzer's: it runs the
// target once over each input file given, and over each file in each
// directory given (in name order), as libFuzzer runs its seeds. The test
// builds link every target with it, so that the seeds run with whatever
// compiler builds the tests, clang or not, and under the sanitizers where
// that build has them.
//
// As under libFuzzer, LLVMFuzzerInitialize runs first where the target has
// one, and each input is a fresh allocation of exactly its size, so that a
// read past its end is a sanitizer's finding. A target that aborts or
// crashes ends the run; the file it was given is named first on standard
// error. A run that finds no input fails too: a seed folder gone empty would
// otherwise pass unnoticed.
//
// usage: fuzz_NAME FILE-OR-DIRECTORY...

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::string& path, std::vector<char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE-OR-DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec)) {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec))
                if (entry.is_regular_file())
                    found.push_back(entry.path().string());
            if (ec) {
                std::fprintf(stderr, "%s: can't read %s: %s\n", argv[0], argv[i], ec.message().c_str());
                return 2;
            }
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else {
            inputs.push_back(argv[i]);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no input files found\n", argv[0]);
        return 2;
    }

    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<char> bytes;
    for (const std::string& path : inputs) {
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "%s: can't read %s: %s\n", argv[0], path.c_str(), std::strerror(errno));
            return 2;
        }
        // Named before the run, so that the input of a crash is known.
        std::fprintf(stderr, "running %s\n", path.c_str());
        auto copy = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    }
    std::printf("%s: %zu inputs run\n", argv[0], inputs.size());
    return 0;
}
