// The command line parser and the front end's checks. The input is the
// argument list, the arguments separated by zero bytes, after a program name.
// A parse that succeeds must hand the operation what it relies on: a mode,
// the paths its checks promise, and text values that are either arguments
// themselves or the default name made from -m.

#include <sanitizer/common_interface_defs.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_support.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

int quiet_stderr = -1;  // /dev/null, for the option parser's diagnostics
int real_stderr = -1;

bool is_argument(const char* p, const std::vector<char*>& argv)
{
    for (char* a : argv)
        if (a && p >= a && p <= a + std::strlen(a))
            return true;
    return false;
}

// A text value is an argument, or, for -x only, the default name.
void check_value(const char* value, const std::vector<char*>& argv)
{
    if (value)
        FUZZ_CHECK(is_argument(value, argv));
}

void check(const command& cmd, const std::vector<char*>& argv)
{
    FUZZ_CHECK(cmd.mode != op_mode::none);
    FUZZ_CHECK(cmd.rounds == 42 || cmd.rounds == 0);
    check_value(cmd.pubkey, argv);
    check_value(cmd.seckey, argv);
    check_value(cmd.message, argv);
    check_value(cmd.ident, argv);

    switch (cmd.mode) {
    case op_mode::sign:
        FUZZ_CHECK(cmd.message && cmd.sigfile);
        break;
    case op_mode::verify:
        FUZZ_CHECK(cmd.message || cmd.sigfile);
        FUZZ_CHECK(!cmd.message || cmd.sigfile);
        break;
    case op_mode::encrypt:
    case op_mode::decrypt:
        FUZZ_CHECK(cmd.message && cmd.sigfile);
        break;
    default:
        break;
    }
    if (cmd.sigfile && !is_argument(cmd.sigfile, argv)) {
        // A default name: the -m value and the mode's suffix, in fewer
        // than 1024 bytes, and never made from "-".
        FUZZ_CHECK(cmd.message && std::strcmp(cmd.message, "-") != 0);
        const char* suffix = cmd.mode == op_mode::sign || cmd.mode == op_mode::verify ? ".sig" : ".enc";
        FUZZ_CHECK(cmd.mode != op_mode::generate);
        FUZZ_CHECK(std::string(cmd.sigfile) == std::string(cmd.message) + suffix);
        FUZZ_CHECK(std::strlen(cmd.sigfile) < 1024);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stderr = ::open("/dev/null", O_WRONLY);
    real_stderr = ::dup(STDERR_FILENO);
    if (quiet_stderr == -1 || real_stderr == -1)
        std::abort();
    // A finding is still reported, on the standard error kept aside.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(real_stderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Arguments are zero-terminated pieces of the input; a last piece
    // without its zero byte counts as well.
    std::vector<std::string> args{"kivo"};
    std::string piece;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    if (!piece.empty() && args.size() < 64)
        args.push_back(piece);

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // The parser may permute nothing and change no argument.
    std::vector<std::string> before = args;

    ::dup2(quiet_stderr, STDERR_FILENO);
    command cmd;
    bool parsed = succeeds([&] { cmd = parse_command_line(argc, argv.data()); });
    ::dup2(real_stderr, STDERR_FILENO);

    FUZZ_CHECK(args == before);
    for (int i = 0; i < argc; ++i)
        FUZZ_CHECK(argv[i] == args[i].data());
    if (parsed)
        check(cmd, argv);
    return 0;
}
