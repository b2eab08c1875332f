// The command line: the option loop, default names, the front end's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/failure.hpp"
#include "cli/options.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// An argv that outlives the parsed command, whose values point into it.
struct argv_t {
    explicit argv_t(std::vector<std::string> args) : text(std::move(args))
    {
        text.insert(text.begin(), "kivo");
        for (auto& s : text)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

// The outcome of parsing: the failure text, or "ok".
std::string outcome(std::vector<std::string> args)
{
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
        redirect_fd r2(2, fd);
        outcome(std::move(args));
    }
    ::close(fd);
    return read_file(p);
}

std::string str(const char* s) { return s ? s : "(absent)"; }

const std::string usage_alone(usage_text);
std::string usage_error(const std::string& message) { return message + "\n" + usage_alone; }

}  // namespace

TEST(Options, EveryOptionIsRecordedAndValuesAreTheArgumentsThemselves)
{
    argv_t a({"-E", "-1", "-b", "-e", "-q", "-n", "-i", "ident", "-p", "pub", "-s", "sec", "-m", "msg", "-x",
              "out"});
    command c = parse_command_line(a.argc(), a.argv());
    EXPECT_EQ(c.mode, op_mode::encrypt);
    EXPECT_TRUE(c.static_key && c.binary && c.embedded && c.quiet);
    EXPECT_EQ(c.rounds, 0u);
    EXPECT_EQ(c.ident, a.ptrs[8]);
    EXPECT_EQ(c.pubkey, a.ptrs[10]);
    EXPECT_EQ(c.seckey, a.ptrs[12]);
    EXPECT_EQ(c.message, a.ptrs[14]);
    EXPECT_EQ(c.sigfile, a.ptrs[16]);
}

TEST(Options, InitialValuesAfterAnEarlierParse)
{
    argv_t first({"-S", "-e", "-n", "-m", "msg"});
    parse_command_line(first.argc(), first.argv());
    argv_t a({"-G"});
    command c = parse_command_line(a.argc(), a.argv());
    EXPECT_EQ(c.mode, op_mode::generate);
    EXPECT_EQ(c.rounds, 42u);
    EXPECT_FALSE(c.static_key || c.binary || c.embedded || c.quiet);
    EXPECT_FALSE(c.pubkey || c.seckey || c.message || c.sigfile || c.ident);
}

TEST(Options, LaterArgumentWinsFlagsStaySet)
{
    EXPECT_EQ(outcome({"-GnnS"}), usage_alone);
    argv_t b({"-Gnn", "-i", "first", "-ifinal", "-p", "p1", "-pp2", "-s", "s"});
    command c = parse_command_line(b.argc(), b.argv());
    EXPECT_EQ(c.rounds, 0u);
    EXPECT_EQ(str(c.ident), "final");
    EXPECT_EQ(str(c.pubkey), "p2");
    argv_t d({"-S", "-m", "one", "-m", "two"});
    c = parse_command_line(d.argc(), d.argv());
    EXPECT_EQ(str(c.message), "two");
    EXPECT_EQ(str(c.sigfile), "two.sig");
}

TEST(Options, DefaultNames)
{
    struct {
        std::vector<std::string> args;
        const char* message;
        const char* sigfile;
    } cases[] = {
        {{"-S", "-m", "msg"}, "msg", "msg.sig"},
        {{"-V", "-m", "msg"}, "msg", "msg.sig"},
        {{"-V", "-e", "-m", "msg"}, "msg", "msg.sig"},
        {{"-V", "-x", "signed"}, nullptr, "signed"},
        {{"-S", "-m", "-", "-x", "-"}, "-", "-"},
        {{"-V", "-m", "-", "-x", "m.sig"}, "-", "m.sig"},
        {{"-D", "-m", "plain"}, "plain", "plain.enc"},
        {{"-E", "-m", "msg"}, "msg", "msg.enc"},
        {{"-E", "-m", "-", "-x", "out"}, "-", "out"},
        {{"-D", "-i", "ignored", "-m", "p", "-x", "c.enc"}, "p", "c.enc"},
        {{"-G"}, nullptr, nullptr},
        {{"-G", "-m", "-"}, "-", nullptr},
        {{"-G", "--"}, nullptr, nullptr},
    };
    for (auto& c : cases) {
        argv_t a(c.args);
        command cmd = parse_command_line(a.argc(), a.argv());
        EXPECT_EQ(str(cmd.message), str(c.message)) << a.text[1];
        EXPECT_EQ(str(cmd.sigfile), str(c.sigfile)) << a.text[1];
    }
}

TEST(Options, DefaultNameMustFitIn1024Bytes)
{
    std::string m1019(1019, 'm'), m1020(1020, 'm');
    argv_t a({"-S", "-m", m1019});
    command c = parse_command_line(a.argc(), a.argv());
    EXPECT_EQ(str(c.sigfile), m1019 + ".sig");

    EXPECT_EQ(outcome({"-S", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-V", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-E", "-m", m1020}), "kivo: path too long\n");
    EXPECT_EQ(outcome({"-D", "-m", m1020}), "kivo: path too long\n");

    // A -x from the command line is used unchanged, whatever its length.
    std::string x5000(5000, 'x');
    argv_t b({"-E", "-m", m1020, "-x", x5000});
    c = parse_command_line(b.argc(), b.argv());
    EXPECT_EQ(c.sigfile, b.ptrs[5]);
}

TEST(Options, Refusals)
{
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
    };
    for (auto& c : cases) {
        std::string joined;
        for (auto& s : c.args)
            joined += s + " ";
        EXPECT_EQ(outcome(c.args), c.expected) << joined;
    }
}

TEST(Options, ChecksOfTheOperationsAreLeftToThem)
{
    // "specify a pubkey or ident" and "must specify pubkey and seckey" are
    // the first steps of encryption and key generation.
    EXPECT_EQ(outcome({"-E", "-s", "sec", "-m", "msg"}), "ok");
    EXPECT_EQ(outcome({"-G", "-p", "pub"}), "ok");
    EXPECT_EQ(outcome({"-D", "-m", "plain"}), "ok");
}

TEST(Options, OnlyTheOptionParserWritesADiagnostic)
{
    EXPECT_NE(diagnostic_of({"-Z"}), "");
    EXPECT_NE(diagnostic_of({"-S", "-m"}), "");
    // A second mode letter ends parsing at once: the -Z after it is not seen.
    EXPECT_EQ(diagnostic_of({"-G", "-G", "-Z"}), "");
    // Parsing ends at the first operand, so nothing after it is parsed.
    EXPECT_EQ(diagnostic_of({"-S", "-m", "msg", "extra", "-Z"}), "");
    EXPECT_EQ(diagnostic_of({"-C"}), "");
    EXPECT_EQ(diagnostic_of({"-D"}), "");
}
