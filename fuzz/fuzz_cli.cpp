// The command line parser and the front end's checks. The input is the
// argument list, the arguments separated by zero bytes, after a program name.
// A parse that succeeds must hand the operation what it relies on: a mode,
// the paths its checks promise, and text values that are either arguments
// themselves or the default name made from -m.

#ifdef KIVO_FUZZ_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstring>
#include <string>
#include <string_view>
#include <variant>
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

// A text value is an argument, or absent.
void check_value(const char* value, const std::vector<char*>& argv)
{
    if (value)
        FUZZ_CHECK(is_argument(value, argv));
}

// A -x path is an argument's value (an argument, or the end of one such as
// "-xNAME"), or else the default name: the -m value and the mode's suffix,
// in fewer than 1024 bytes, and never made from "-".
void check_x(const std::string& x, const char* message, const char* suffix, const std::vector<char*>& argv)
{
    for (char* a : argv)
        if (a && std::string_view(a).ends_with(x))
            return;
    FUZZ_CHECK(message && std::strcmp(message, "-") != 0);
    FUZZ_CHECK(x == std::string(message) + suffix);
    FUZZ_CHECK(x.size() < 1024);
}

struct check_options {
    const std::vector<char*>& argv;

    void operator()(const generate_options& o) const
    {
        FUZZ_CHECK(o.rounds == 42 || o.rounds == 0);
        FUZZ_CHECK((o.pubkey_path == nullptr) == (o.seckey_path == nullptr));
        check_value(o.pubkey_path, argv);
        check_value(o.seckey_path, argv);
        check_value(o.ident, argv);
    }
    void operator()(const sign_options& o) const
    {
        FUZZ_CHECK(o.message_path);
        check_value(o.message_path, argv);
        check_value(o.seckey_path, argv);
        check_x(o.sigfile_path, o.message_path, ".sig", argv);
    }
    void operator()(const verify_options& o) const
    {
        check_value(o.message_path, argv);
        check_value(o.pubkey_path, argv);
        check_value(o.signer, argv);
        check_x(o.sigfile_path, o.message_path, ".sig", argv);
    }
    void operator()(const encrypt_options& o) const
    {
        FUZZ_CHECK(o.message_path);
        FUZZ_CHECK(o.rounds == 42 || o.rounds == 0);
        FUZZ_CHECK(!o.seckey_path || o.pubkey_path || o.ident);
        check_value(o.message_path, argv);
        check_value(o.pubkey_path, argv);
        check_value(o.ident, argv);
        check_value(o.seckey_path, argv);
        check_x(o.encfile_path, o.message_path, ".enc", argv);
    }
    void operator()(const decrypt_options& o) const
    {
        FUZZ_CHECK(o.message_path);
        check_value(o.message_path, argv);
        check_value(o.pubkey_path, argv);
        check_value(o.sender, argv);
        check_value(o.seckey_path, argv);
        check_x(o.encfile_path, o.message_path, ".enc", argv);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stderr = ::open("/dev/null", O_WRONLY);
    real_stderr = ::dup(STDERR_FILENO);
    if (quiet_stderr == -1 || real_stderr == -1)
        std::abort();
#ifdef KIVO_FUZZ_SANITIZER
    // A finding is still reported, on the standard error kept aside. (Built
    // without a sanitizer, a crash while standard error is quiet shows by
    // its signal alone.)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(real_stderr)));
#endif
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
        std::visit(check_options{argv}, cmd);
    return 0;
}
