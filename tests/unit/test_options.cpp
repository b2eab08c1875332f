// The command line: the option loop, default names, the front end's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// An argv that outlives the parsed command, whose values point into it.
struct argv_t {
    // Inserts the program name, then collects the pointers. The order matters: inserting shifts
    // the strings, and a short string may keep its characters inside the object, so pointers taken
    // earlier would dangle.
    explicit argv_t(std::vector<std::string> args) : text(std::move(args))
    {
        // Shifts the arguments by one: `args[i]` ends up as `ptrs[i + 1]`, which is how the tests
        // below arrive at their indices.
        text.insert(text.begin(), "kivo");
        for (auto& s : text)
            ptrs.push_back(s.data());
        // An argument vector ends in a null pointer. `argc` counts `text`, not `ptrs`, so this
        // entry is not included in the count.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
    // Must stay unchanged once constructed, since `ptrs` points into these strings. A copied
    // `argv_t` would still point into the strings of the one it was copied from.
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

// The outcome of parsing: the failure text, or "ok".
std::string outcome(std::vector<std::string> args)
{
    // Dies when this function returns, together with the strings a parsed command would point
    // into, so only text leaves here and the command is discarded.
    argv_t a(std::move(args));
    std::string f = failure_of([&] { parse_command_line(a.argc(), a.argv()); });
    return f == "(no failure)" ? "ok" : f;
}

// What the option parser itself wrote to standard error while parsing.
std::string diagnostic_of(std::vector<std::string> args)
{
    scratch_dir dir;
    std::string p = dir / "stderr";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        // The inner scope ends the redirection before the file is closed and read back.
        redirect_fd r2(2, fd);
        // The result is dropped on purpose: a refusal comes back as text and is not printed, so
        // the file gets only what is written to descriptor 2 during the parse.
        outcome(std::move(args));
    }
    ::close(fd);
    return read_file(p);
}

// Makes an absent value comparable and printable; building a `std::string` from a null pointer is
// undefined.
std::string str(const char* s) { return s ? s : "(absent)"; }

const std::string usage_alone(usage_text);
std::string usage_error(const std::string& message) { return message + "\n" + usage_alone; }

}  // namespace

// Parses `a` and returns the options of the expected operation. It takes `a` by reference because
// the result points into it, so the caller must keep `a` alive while using the result. At least
// one argument is needed, as the failure message prints `text[1]`.
template <class Options>
static Options parsed_as(argv_t& a)
{
    command c = parse_command_line(a.argc(), a.argv());
    // An ASSERT cannot be used in a function that returns a value, so a wrong operation is
    // recorded here and default options are returned, which lets the test go on.
    EXPECT_TRUE(std::holds_alternative<Options>(c)) << a.text[1];
    return std::holds_alternative<Options>(c) ? std::get<Options>(c) : Options{};
}

TEST(Options, EveryOptionIsRecordedAndValuesAreTheArgumentsThemselves)
{
    // With the program name at 0, "-E" is 1, "-i" is 7 and its value is 8. "-e" and "-q" are
    // accepted here as well, though no field is checked for them.
    argv_t a({"-E", "-1", "-b", "-e", "-q", "-n", "-i", "ident", "-p", "pub", "-s", "sec", "-m", "msg", "-x",
              "out"});
    auto e = parsed_as<encrypt_options>(a);
    EXPECT_TRUE(e.static_key && e.binary);
    EXPECT_EQ(e.rounds, 0u);
    // Two `char*` are compared by address, so this proves that the value is the argument itself
    // and not a copy with equal text. The -x path is a string and is compared by content, since it
    // may also be a derived name.
    EXPECT_EQ(e.ident, a.ptrs[8]);
    EXPECT_EQ(e.pubkey_path, a.ptrs[10]);
    EXPECT_EQ(e.seckey_path, a.ptrs[12]);
    EXPECT_EQ(e.message_path, a.ptrs[14]);
    EXPECT_EQ(e.encfile_path, "out");

    argv_t g({"-G", "-n", "-i", "ident", "-p", "pub", "-s", "sec"});
    auto k = parsed_as<generate_options>(g);
    EXPECT_EQ(k.rounds, 0u);
    EXPECT_EQ(k.ident, g.ptrs[4]);
    EXPECT_EQ(k.pubkey_path, g.ptrs[6]);
    EXPECT_EQ(k.seckey_path, g.ptrs[8]);

    argv_t s({"-S", "-e", "-s", "sec", "-m", "msg", "-x", "out"});
    auto sg = parsed_as<sign_options>(s);
    EXPECT_TRUE(sg.embedded);
    EXPECT_EQ(sg.seckey_path, s.ptrs[4]);
    EXPECT_EQ(sg.message_path, s.ptrs[6]);
    EXPECT_EQ(sg.sigfile_path, "out");

    argv_t v({"-V", "-q", "-p", "pub", "-m", "msg", "-x", "sig", "-i", "alice"});
    auto vf = parsed_as<verify_options>(v);
    EXPECT_TRUE(vf.quiet);
    EXPECT_EQ(vf.pubkey_path, v.ptrs[4]);
    EXPECT_EQ(vf.message_path, v.ptrs[6]);
    EXPECT_EQ(vf.sigfile_path, "sig");
    // The value of -i lands in a different field for each kind of operation: `ident` for -E and
    // -G, `signer` for -V, `sender` for -D.
    EXPECT_EQ(vf.signer, v.ptrs[10]);

    argv_t d({"-D", "-p", "pub", "-s", "sec", "-m", "msg", "-x", "enc", "-i", "alice"});
    auto dc = parsed_as<decrypt_options>(d);
    EXPECT_EQ(dc.pubkey_path, d.ptrs[3]);
    EXPECT_EQ(dc.seckey_path, d.ptrs[5]);
    EXPECT_EQ(dc.message_path, d.ptrs[7]);
    EXPECT_EQ(dc.encfile_path, "enc");
    EXPECT_EQ(dc.sender, d.ptrs[11]);
}

TEST(Options, InitialValuesAfterAnEarlierParse)
{
    // Sets as much as it can, so that anything kept between two parses in one process would show
    // up in the second. The -p is needed: -s without a pubkey or ident is refused.
    argv_t first({"-E", "-1", "-b", "-n", "-p", "pub", "-s", "sec", "-m", "msg"});
    parse_command_line(first.argc(), first.argv());
    argv_t a({"-E", "-m", "msg"});
    auto e = parsed_as<encrypt_options>(a);
    EXPECT_EQ(e.rounds, 42u);
    EXPECT_FALSE(e.static_key || e.binary);
    EXPECT_FALSE(e.pubkey_path || e.seckey_path || e.ident);
    argv_t b({"-V", "-q", "-i", "alice", "-x", "sig"});
    parse_command_line(b.argc(), b.argv());
    argv_t c({"-V", "-x", "sig"});
    auto v = parsed_as<verify_options>(c);
    EXPECT_FALSE(v.quiet || v.message_path || v.pubkey_path || v.signer);
    argv_t d({"-D", "-i", "alice", "-m", "msg"});
    parse_command_line(d.argc(), d.argv());
    argv_t f({"-D", "-m", "msg"});
    auto dc = parsed_as<decrypt_options>(f);
    EXPECT_FALSE(dc.pubkey_path || dc.seckey_path || dc.sender);
    argv_t g({"-G"});
    auto k = parsed_as<generate_options>(g);
    EXPECT_EQ(k.rounds, 42u);
    EXPECT_FALSE(k.pubkey_path || k.seckey_path || k.ident);
}

TEST(Options, LaterArgumentWinsFlagsStaySet)
{
    // The mode is the exception to the rule that the later one wins: the S at the end of the
    // cluster is a second mode and is refused.
    EXPECT_EQ(outcome({"-GnnS"}), usage_alone);
    // Mixes clustered flags, separate values and attached ones: "-pp2" is -p with the value "p2".
    // The repeated n leaves the rounds at 0 and does not toggle them back.
    argv_t b({"-Gnn", "-i", "first", "-ifinal", "-p", "p1", "-pp2", "-s", "s"});
    auto k = parsed_as<generate_options>(b);
    EXPECT_EQ(k.rounds, 0u);
    // Compared as text, because an attached value starts inside its argument and so equals no
    // entry of `ptrs`.
    EXPECT_EQ(str(k.ident), "final");
    EXPECT_EQ(str(k.pubkey_path), "p2");
    argv_t d({"-S", "-m", "one", "-m", "two"});
    auto s = parsed_as<sign_options>(d);
    EXPECT_EQ(str(s.message_path), "two");
    // The default name comes from the last -m, so it is derived only after the options have been
    // read.
    EXPECT_EQ(s.sigfile_path, "two.sig");
}

// The message path and the -x path of the parsed command, "(none)" for an
// operation that has no -x.
static std::pair<std::string, std::string> paths_of(const command& c)
{
    // One overload for each operation: `std::visit` does not compile if an alternative of
    // `command` is left unhandled.
    struct {
        std::pair<std::string, std::string> operator()(const generate_options&) const { return {"", "(none)"}; }
        std::pair<std::string, std::string> operator()(const sign_options& o) const
        {
            return {str(o.message_path), o.sigfile_path};
        }
        std::pair<std::string, std::string> operator()(const verify_options& o) const
        {
            return {str(o.message_path), o.sigfile_path};
        }
        std::pair<std::string, std::string> operator()(const encrypt_options& o) const
        {
            return {str(o.message_path), o.encfile_path};
        }
        std::pair<std::string, std::string> operator()(const decrypt_options& o) const
        {
            return {str(o.message_path), o.encfile_path};
        }
    } visitor;
    return std::visit(visitor, c);
}

TEST(Options, DefaultNames)
{
    struct {
        std::vector<std::string> args;
        // Ties the order of the alternatives: 0 generate, 1 sign, 2 verify, 3 encrypt, 4 decrypt.
        // Reordering `command` breaks these cases.
        size_t kind;  // the index of the operation's options in `command`
        std::string message;
        std::string x;
    } cases[] = {
        {{"-S", "-m", "msg"}, 1, "msg", "msg.sig"},
        {{"-V", "-m", "msg"}, 2, "msg", "msg.sig"},
        {{"-V", "-e", "-m", "msg"}, 2, "msg", "msg.sig"},
        {{"-V", "-x", "signed"}, 2, "(absent)", "signed"},
        {{"-S", "-m", "-", "-x", "-"}, 1, "-", "-"},
        {{"-V", "-m", "-", "-x", "m.sig"}, 2, "-", "m.sig"},
        {{"-D", "-m", "plain"}, 4, "plain", "plain.enc"},
        {{"-E", "-m", "msg"}, 3, "msg", "msg.enc"},
        {{"-E", "-m", "-", "-x", "out"}, 3, "-", "out"},
        {{"-D", "-i", "alice", "-m", "p", "-x", "c.enc"}, 4, "p", "c.enc"},
        {{"-G"}, 0, "", "(none)"},
        {{"-G", "-m", "-"}, 0, "", "(none)"},
        {{"-G", "--"}, 0, "", "(none)"},
    };
    for (auto& c : cases) {
        argv_t a(c.args);
        command cmd = parse_command_line(a.argc(), a.argv());
        EXPECT_EQ(cmd.index(), c.kind) << a.text[1];
        EXPECT_EQ(paths_of(cmd), std::make_pair(c.message, c.x)) << a.text[1];
    }
}

TEST(Options, DefaultNameMustFitIn1024Bytes)
{
    // The suffix takes 4 bytes and the terminating zero 1: 1019 + 4 + 1 = 1024 just fits, while
    // 1020 gives 1025 and is refused.
    std::string m1019(1019, 'm'), m1020(1020, 'm');
    argv_t a({"-S", "-m", m1019});
    EXPECT_EQ(parsed_as<sign_options>(a).sigfile_path, m1019 + ".sig");

    // This report carries the program name and no usage text, unlike the usage errors.
    EXPECT_EQ(outcome({"-S", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-V", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-E", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-D", "-m", m1020}), "kivo: path too long\n");

    // A -x from the command line is used unchanged, whatever its length.
    std::string x5000(5000, 'x');
    // The same 1020-byte message path that is refused above passes here, so the limit applies to
    // the derived name and not to the message path.
    argv_t b({"-E", "-m", m1020, "-x", x5000});
    EXPECT_EQ(parsed_as<encrypt_options>(b).encfile_path, x5000);
}

TEST(Options, Refusals)
{
    // Some cases break two rules at once to fix the order of the checks. "-E -s sec" lacks both a
    // message and a pubkey but reports the message, and with a 1020-byte message the path length
    // is reported before the missing pubkey.
    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, usage_alone},
        {{"-G", "-G"}, usage_alone},
        {{"-GS"}, usage_alone},
        {{"-S", "-V", "-m", "msg"}, usage_alone},
        {{"-C"}, usage_alone},
        {{"-G", "-C"}, usage_alone},
        {{"-Z"}, usage_alone},
        {{"-S", "-m"}, usage_alone},
        {{"-S", "-m", "msg", "extra"}, usage_alone},
        {{"-G", "--", "x"}, usage_alone},
        {{"-G", "-"}, usage_alone},
        {{"-m", "msg", "-x", "out"}, usage_alone},
        {{"-m", "-"}, usage_alone},  // no mode: the sign rule does not apply
        {{"-S", "-m", "-"}, usage_error("must specify sigfile with - message")},
        {{"-V", "-m", "-"}, usage_error("must specify sigfile with - message")},
        {{"-D"}, usage_error("need msgfile")},
        {{"-D", "-x", "file.enc"}, usage_error("need msgfile")},
        {{"-E", "-p", "pub"}, usage_error("need msgfile")},
        {{"-D", "-m", "-"}, usage_error("must specify encfile with - message")},
        {{"-E", "-m", "-"}, usage_error("must specify encfile with - message")},
        {{"-E", "-s", "key", "-m", "-"}, usage_error("must specify encfile with - message")},
        {{"-V"}, usage_error("must specify message or sigfile")},
        {{"-V", "-e", "-q", "-p", "pub"}, usage_error("must specify message or sigfile")},
        {{"-S"}, usage_error("must specify message")},
        {{"-S", "-x", "out", "-s", "sec"}, usage_error("must specify message")},
        // The operations' own usage checks, each after the checks above.
        {{"-E", "-s", "sec", "-m", "msg"}, usage_error("specify a pubkey or ident")},
        {{"-E", "-1", "-b", "-s", "sec", "-m", "msg", "-x", "out"}, usage_error("specify a pubkey or ident")},
        {{"-E", "-s", "sec"}, usage_error("need msgfile")},
        {{"-E", "-s", "sec", "-m", std::string(1020, 'm')}, "kivo: path too long\n"},
        {{"-G", "-p", "pub"}, usage_error("must specify pubkey and seckey")},
        {{"-G", "-s", "sec", "-i", "someone"}, usage_error("must specify pubkey and seckey")},
    };
    for (auto& c : cases) {
        // Names the failing case, since many of them expect the same bare usage text.
        std::string joined;
        for (auto& s : c.args)
            joined += s + " ";
        EXPECT_EQ(outcome(c.args), c.expected) << joined;
    }
}

TEST(Options, OnlyTheOptionParserWritesADiagnostic)
{
    // Only the presence of a diagnostic is checked, as its wording belongs to the option parser.
    EXPECT_NE(diagnostic_of({"-Z"}), "");
    EXPECT_NE(diagnostic_of({"-S", "-m"}), "");
    // A second mode letter ends parsing at once: the -Z after it is not seen.
    EXPECT_EQ(diagnostic_of({"-G", "-G", "-Z"}), "");
    // Parsing ends at the first operand, so nothing after it is parsed.
    EXPECT_EQ(diagnostic_of({"-S", "-m", "msg", "extra", "-Z"}), "");
    // -C is refused with the usage text, yet without a diagnostic, unlike the unknown -Z.
    EXPECT_EQ(diagnostic_of({"-C"}), "");
    // The missing message is found by a check after the option loop, and its text travels in the
    // failure, so nothing reaches standard error.
    EXPECT_EQ(diagnostic_of({"-D"}), "");
}
