#include "cli/options.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/failure.hpp"
#include "crypt/decrypt.hpp"
#include "crypt/encrypt.hpp"
#include "keys/keygen.hpp"
#include "sign/sign.hpp"
#include "sign/verify.hpp"

namespace kivo {

namespace {

// The default -x name, made from -m; it lives for the whole run.
char default_name[1024];

// The option letters, after a "+" that asks the C library's parser for the
// POSIX rule: parsing ends at the first operand, which is then refused,
// rather than operands being moved aside while the options after them are
// parsed.
constexpr char option_string[] = "+1CDEGSVbei:m:np:qs:x:";

void set_mode(command& cmd, op_mode m)
{
    if (cmd.mode != op_mode::none)
        usage();
    cmd.mode = m;
}

const char* make_default_name(const char* message, const char* suffix)
{
    int n = std::snprintf(default_name, sizeof default_name, "%s%s", message, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof default_name)
        fail("path too long");
    return default_name;
}

}  // namespace

command parse_command_line(int argc, char** argv)
{
    command cmd;
    optind = 0;  // a full reset of the parser, so it can run more than once
    opterr = 1;
    int ch;
    while ((ch = ::getopt(argc, argv, option_string)) != -1) {
        switch (ch) {
        case 'D': set_mode(cmd, op_mode::decrypt); break;
        case 'E': set_mode(cmd, op_mode::encrypt); break;
        case 'G': set_mode(cmd, op_mode::generate); break;
        case 'S': set_mode(cmd, op_mode::sign); break;
        case 'V': set_mode(cmd, op_mode::verify); break;
        case '1': cmd.static_key = true; break;
        case 'b': cmd.binary = true; break;
        case 'e': cmd.embedded = true; break;
        case 'i': cmd.ident = optarg; break;
        case 'm': cmd.message = optarg; break;
        case 'n': cmd.rounds = 0; break;
        case 'p': cmd.pubkey = optarg; break;
        case 'q': cmd.quiet = true; break;
        case 's': cmd.seckey = optarg; break;
        case 'x': cmd.sigfile = optarg; break;
        default: usage();  // -C, or the parser has printed its diagnostic
        }
    }
    if (optind < argc)
        usage();

    switch (cmd.mode) {
    case op_mode::sign:
    case op_mode::verify:
        if (cmd.message && !cmd.sigfile) {
            if (std::strcmp(cmd.message, "-") == 0)
                usage("must specify sigfile with - message");
            cmd.sigfile = make_default_name(cmd.message, ".sig");
        }
        break;
    case op_mode::decrypt:
    case op_mode::encrypt:
        if (!cmd.message)
            usage("need msgfile");
        if (!cmd.sigfile) {
            if (std::strcmp(cmd.message, "-") == 0)
                usage("must specify encfile with - message");
            cmd.sigfile = make_default_name(cmd.message, ".enc");
        }
        break;
    case op_mode::generate:
        break;
    case op_mode::none:
        usage();
    }

    if (cmd.mode == op_mode::verify && !cmd.message && !cmd.sigfile)
        usage("must specify message or sigfile");
    if (cmd.mode == op_mode::sign && !cmd.message)
        usage("must specify message");
    return cmd;
}

void dispatch(const command& cmd)
{
    switch (cmd.mode) {
    case op_mode::decrypt:
        decrypt_message(cmd.sigfile, cmd.message, cmd.pubkey, cmd.seckey);
        break;
    case op_mode::encrypt:
        encrypt_message(cmd.message, cmd.sigfile, cmd.pubkey, cmd.ident, cmd.seckey, cmd.static_key,
                        cmd.binary, cmd.rounds);
        break;
    case op_mode::generate:
        generate_keys(cmd.pubkey, cmd.seckey, cmd.ident, cmd.rounds);
        break;
    case op_mode::sign:
        sign_message(cmd.message, cmd.seckey, cmd.sigfile, cmd.embedded);
        break;
    case op_mode::verify:
        verify_message(cmd.message, cmd.sigfile, cmd.pubkey, cmd.quiet);
        break;
    case op_mode::none:
        usage();
    }
}

}  // namespace kivo
