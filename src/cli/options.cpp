#include "cli/options.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/failure.hpp"
#include "cli/passphrase_prompt.hpp"
#include "cli/report.hpp"
#include "host/files.hpp"

namespace kivo {

namespace {

enum class op_mode { none, decrypt, encrypt, generate, sign, verify };

// The options as the command line gives them; text values point into argv.
struct given_options {
    op_mode mode = op_mode::none;
    const char* pubkey = nullptr;   // -p
    const char* seckey = nullptr;   // -s
    const char* message = nullptr;  // -m
    const char* x = nullptr;        // -x: what it names depends on the mode
    const char* ident = nullptr;    // -i
    uint32_t rounds = 42;           // -n: 0
    bool quiet = false;             // -q
    bool binary = false;            // -b
    bool embedded = false;          // -e
    bool static_key = false;        // -1
};

// The option letters, after a "+" that asks the C library's parser for the
// POSIX rule: parsing ends at the first operand, which is then refused,
// rather than operands being moved aside while the options after them are
// parsed.
constexpr char option_string[] = "+1CDEGSVbei:m:np:qs:x:";

void set_mode(given_options& given, op_mode m)
{
    if (given.mode != op_mode::none)
        usage();
    given.mode = m;
}

given_options read_options(int argc, char** argv)
{
    given_options given;
    optind = 0;  // a full reset of the parser, so it can run more than once
    opterr = 1;
    int ch;
    while ((ch = ::getopt(argc, argv, option_string)) != -1) {
        switch (ch) {
        case 'D': set_mode(given, op_mode::decrypt); break;
        case 'E': set_mode(given, op_mode::encrypt); break;
        case 'G': set_mode(given, op_mode::generate); break;
        case 'S': set_mode(given, op_mode::sign); break;
        case 'V': set_mode(given, op_mode::verify); break;
        case '1': given.static_key = true; break;
        case 'b': given.binary = true; break;
        case 'e': given.embedded = true; break;
        case 'i': given.ident = optarg; break;
        case 'm': given.message = optarg; break;
        case 'n': given.rounds = 0; break;
        case 'p': given.pubkey = optarg; break;
        case 'q': given.quiet = true; break;
        case 's': given.seckey = optarg; break;
        case 'x': given.x = optarg; break;
        default: usage();  // -C, or the parser has printed its diagnostic
        }
    }
    if (optind < argc)
        usage();
    if (given.mode == op_mode::none)
        usage();
    return given;
}

// The -x path: as given, or else the message path and `suffix`, which
// standard input cannot lend its name to.
std::string x_path(const given_options& given, const char* suffix, const char* refusal)
{
    if (given.x)
        return given.x;
    if (standard_stream(given.message, O_RDONLY) >= 0)
        usage(refusal);
    char name[1024];
    int n = std::snprintf(name, sizeof name, "%s%s", given.message, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name)
        fail(KIVO_E_ARGUMENT, "path too long");
    return name;
}

}  // namespace

command parse_command_line(int argc, char** argv)
{
    const given_options given = read_options(argc, argv);
    switch (given.mode) {
    case op_mode::generate:
        if ((given.pubkey == nullptr) != (given.seckey == nullptr))
            usage("must specify pubkey and seckey");
        return generate_options{
            .pubkey_path = given.pubkey, .seckey_path = given.seckey, .ident = given.ident, .rounds = given.rounds};
    case op_mode::sign:
        if (!given.message)
            usage("must specify message");
        return sign_options{.message_path = given.message,
                            .seckey_path = given.seckey,
                            .sigfile_path = x_path(given, ".sig", "must specify sigfile with - message"),
                            .embedded = given.embedded};
    case op_mode::verify:
        if (!given.message && !given.x)
            usage("must specify message or sigfile");
        return verify_options{
            .message_path = given.message,
            .sigfile_path = given.message ? x_path(given, ".sig", "must specify sigfile with - message") : given.x,
            .pubkey_path = given.pubkey,
            .signer = given.ident,
            .quiet = given.quiet};
    case op_mode::encrypt: {
        if (!given.message)
            usage("need msgfile");
        std::string encfile = x_path(given, ".enc", "must specify encfile with - message");
        if (given.seckey && !given.pubkey && !given.ident)
            usage("specify a pubkey or ident");
        return encrypt_options{.message_path = given.message,
                               .encfile_path = std::move(encfile),
                               .pubkey_path = given.pubkey,
                               .ident = given.ident,
                               .seckey_path = given.seckey,
                               .static_key = given.static_key,
                               .binary = given.binary,
                               .rounds = given.rounds};
    }
    case op_mode::decrypt:
        if (!given.message)
            usage("need msgfile");
        return decrypt_options{.encfile_path = x_path(given, ".enc", "must specify encfile with - message"),
                               .message_path = given.message,
                               .pubkey_path = given.pubkey,
                               .sender = given.ident,
                               .seckey_path = given.seckey};
    case op_mode::none:
        break;
    }
    usage();
}

namespace {

// Each mode that may ask for a passphrase gets the run's prompt. A
// passphrase may come from standard input only when no input of the run
// does: the message, a key file or the container (a new key pair reads
// none).
struct run_operation {
    void operator()(const generate_options& o) const
    {
        passphrase_prompt prompt(true);
        prompt.run([&] { generate_keys(o, prompt.source()); });
    }
    void operator()(const sign_options& o) const
    {
        passphrase_prompt prompt(stdin_is_free({o.message_path, o.seckey_path}));
        prompt.run([&] { sign_message(o, prompt.source()); });
    }
    void operator()(const verify_options& o) const { verify_message(o); }
    void operator()(const encrypt_options& o) const
    {
        passphrase_prompt prompt(stdin_is_free({o.message_path, o.pubkey_path, o.seckey_path}));
        prompt.run([&] { encrypt_message(o, prompt.source()); });
    }
    void operator()(const decrypt_options& o) const
    {
        passphrase_prompt prompt(stdin_is_free({o.encfile_path.c_str(), o.pubkey_path, o.seckey_path}));
        prompt.run([&] { decrypt_message(o, prompt.source()); });
    }
};

}  // namespace

void dispatch(const command& cmd)
{
    std::visit(run_operation{}, cmd);
}

}  // namespace kivo
