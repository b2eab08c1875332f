/*
 * Throws failures through fail, fail_sys and usage, then checks the fields they carry, the text
 * made from them and the bytes that reach standard error. The calls run inside lambdas, and the
 * caught failure goes on to report_line, failure_text or report; some tests build a failure
 * directly to leave the throwing out. The rest feeds byte strings to printable and echo_line,
 * which decide what a terminal gets to see. errno is shared state: it has to be set before
 * fail_sys runs, because the failure takes its number from there.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "cli/report.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using kivo_test::failure_of;

TEST(Failure, UsageTextIsFixed)
{
    EXPECT_EQ(usage_text.size(), 288u);
    EXPECT_TRUE(usage_text.starts_with("usage:\tkivo -G"));
}

TEST(Failure, FormsPrintLikeErrAndErrx)
{
    try {
        fail(KIVO_E_FORMAT, "invalid key: %s", "k.pub");
        // Reached only if fail returned instead of throwing. Without it a missing throw would skip
        // the handler and the block would pass unchecked.
        FAIL();
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::plain);
        EXPECT_EQ(failure_text(f, "kivo"), "kivo: invalid key: k.pub\n");
    }
    try {
        // fail_sys is given no error number, so ENOENT has to be in errno by now; it becomes the
        // text after the last colon.
        errno = ENOENT;
        fail_sys(KIVO_E_SYSTEM, "can't open %s for %s", "x", "reading");
        FAIL();
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::system);
        EXPECT_EQ(failure_text(f, "kivo"), "kivo: can't open x for reading: No such file or directory\n");
    }
    try {
        usage("need msgfile");
        FAIL();
    } catch (const failure& f) {
        // A usage error has no program name in front: the message stands on its own line and the
        // usage text follows.
        EXPECT_EQ(failure_text(f, "kivo"), "need msgfile\n" + std::string(usage_text));
    }
}

// ---- the status and the report line ----------------------------------------

TEST(Failure, AThrownFailureCarriesItsStatusAndItsReportLine)
{
    const struct {
        // Stored now and run later by caught, so each lambda that needs an errno sets it itself.
        // Set while the table was built, the values would overwrite each other.
        std::function<void()> raise;
        kivo_status status;
        failure_form form;
        int sys_errno;
        // What report_line gives: no program name, no newline, and for the usage forms no usage
        // text either, so a bare usage() yields an empty line.
        std::string line;
    } cases[] = {
        {[] { fail(KIVO_E_FORMAT, "invalid key: %s", "k.pub"); }, KIVO_E_FORMAT, failure_form::plain, 0,
         "invalid key: k.pub"},
        // A plain report keeps no errno, whatever errno is.
        {[] { errno = EIO; fail(KIVO_E_REFUSED, "msg too large in %s", "-"); }, KIVO_E_REFUSED,
         failure_form::plain, 0, "msg too large in -"},
        {[] { errno = ENOENT; fail_sys(KIVO_E_SYSTEM, "can't open %s for %s", "x", "reading"); }, KIVO_E_SYSTEM,
         failure_form::system, ENOENT, "can't open x for reading: No such file or directory"},
        {[] { errno = ENOMEM; fail_sys(KIVO_E_NOMEM, "malloc %zu", size_t{65537}); }, KIVO_E_NOMEM,
         failure_form::system, ENOMEM, "malloc 65537: Cannot allocate memory"},
        {[] { usage("need msgfile"); }, KIVO_E_ARGUMENT, failure_form::usage_error, 0, "need msgfile"},
        {[] { usage(); }, KIVO_E_ARGUMENT, failure_form::usage, 0, ""},
    };
    for (const auto& c : cases) {
        auto f = kivo_test::caught(c.raise);
        // An empty result means that nothing was thrown; the assertion stops here before f is
        // dereferenced.
        ASSERT_TRUE(f) << c.line;
        EXPECT_EQ(f->status, c.status) << c.line;
        EXPECT_EQ(f->form, c.form) << c.line;
        EXPECT_EQ(f->sys_errno, c.sys_errno) << c.line;
        EXPECT_EQ(report_line(*f), c.line);
        // The command prints the same line after its name.
        if (c.form == failure_form::plain || c.form == failure_form::system) {
            // The two usage forms are left out because their text carries no name and ends in the
            // usage text.
            EXPECT_EQ(failure_text(*f, "kivo"), "kivo: " + c.line + "\n");
        }
    }
}

TEST(Failure, TheSystemTextOfAReportLineIsStrerrorsText)
{
    const struct {
        int sys_errno;
        const char* text;
    } cases[] = {
        {ENOENT, "No such file or directory"}, {EACCES, "Permission denied"}, {EEXIST, "File exists"},
        {ELOOP, "Too many levels of symbolic links"}, {ENOSPC, "No space left on device"},
        {EINTR, "Interrupted system call"}, {4242, "Unknown error 4242"},
    };
    for (const auto& c : cases) {
        // Built directly, so errno plays no part and the number under test is exactly the one in
        // the row.
        failure f{failure_form::system, KIVO_E_SYSTEM, "write to out", c.sys_errno};
        EXPECT_EQ(report_line(f), std::string("write to out: ") + c.text);
        // Checks the row against the C library as well. If this fails together with the line
        // above, the wording of the library or its locale differs, not the way the line is put
        // together.
        EXPECT_EQ(std::string(std::strerror(c.sys_errno)), c.text);
        char buffer[256];
        // Only the returned pointer is compared, so the text need not lie in buffer.
        EXPECT_STREQ(error_text(c.sys_errno, buffer, sizeof buffer), c.text);
    }
}

TEST(Failure, EveryStatusHasItsName)
{
    // The rows must stay in numeric order, since the index of a row is compared with the value of
    // its status. A status put in the middle shifts the later ones and fails here.
    const std::pair<kivo_status, const char*> names[] = {
        {KIVO_OK, "KIVO_OK"},
        {KIVO_E_ARGUMENT, "KIVO_E_ARGUMENT"},
        {KIVO_E_FORMAT, "KIVO_E_FORMAT"},
        {KIVO_E_NO_KEY, "KIVO_E_NO_KEY"},
        {KIVO_E_SIGNATURE, "KIVO_E_SIGNATURE"},
        {KIVO_E_DECRYPT, "KIVO_E_DECRYPT"},
        {KIVO_E_PASSPHRASE, "KIVO_E_PASSPHRASE"},
        {KIVO_E_REFUSED, "KIVO_E_REFUSED"},
        {KIVO_E_SYSTEM, "KIVO_E_SYSTEM"},
        {KIVO_E_NOMEM, "KIVO_E_NOMEM"},
        {KIVO_E_CANCELED, "KIVO_E_CANCELED"},
        {KIVO_E_INTERNAL, "KIVO_E_INTERNAL"},
    };
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(static_cast<size_t>(names[i].first), i);  // the values in their order, from 0
        EXPECT_STREQ(kivo_status_name(names[i].first), names[i].second);
    }
    // The table has 12 rows, so 12 is the first value past the last status. A named status added
    // at the end without a row here makes this line fail; -1 covers the other side of the range.
    EXPECT_STREQ(kivo_status_name(static_cast<kivo_status>(std::size(names))), "KIVO_E_UNKNOWN");
    EXPECT_STREQ(kivo_status_name(static_cast<kivo_status>(-1)), "KIVO_E_UNKNOWN");
}

TEST(Failure, PrintableEscapesControlBytes)
{
    EXPECT_EQ(printable("a\x1b[31mb\x7f\t"), "a\\x1b[31mb\\x7f\\x09");
    // The length is given because a view made from the bare literal would end at the zero byte and
    // be empty.
    EXPECT_EQ(printable(std::string_view("\0x", 2)), "\\x00x");
    // The literal is split because a hex escape takes in all hex digits that follow it; an e
    // directly after \xa9 would become part of the number.
    EXPECT_EQ(printable("n\xc3\xa9" "e"), "n\xc3\xa9" "e");
}

// Reports make their whole message printable, so text that a caller made
// printable already (an identity, a line) must come out unchanged: every
// string of up to four bytes from those that matter to the rule.
TEST(Failure, PrintableTwiceIsPrintableOnce)
{
    // 0x5c and 0x78 are the backslash and the x that begin an escape, so strings that already look
    // like one are covered. The others are control bytes, a plain letter, and bytes that start,
    // continue or cannot occur in UTF-8.
    const unsigned char telling[] = {0x00, 0x09, 0x1b, 0x41, 0x5c, 0x78, 0x7f, 0x80, 0x85, 0x9b, 0x9f, 0xa0,
                                     0xbf, 0xc2, 0xc3, 0xe0, 0xe2, 0xed, 0xf0, 0xf4, 0xfc, 0xff};
    const size_t n = sizeof telling;
    size_t checked = 0;
    for (size_t length = 1; length <= 4; ++length) {
        size_t total = 1;
        for (size_t i = 0; i < length; ++i)
            total *= n;
        // k is read as a number with `length` digits in base n, lowest digit first, so each k
        // gives a different string. With n = 22 and length 2, k = 25 has the digits 3 and 1, which
        // pick 0x41 and 0x09.
        for (size_t k = 0; k < total; ++k) {
            std::string text;
            for (size_t i = 0, rest = k; i < length; ++i, rest /= n)
                text += static_cast<char>(telling[rest % n]);
            const std::string once = printable(text);
            ASSERT_EQ(printable(once), once) << testing::PrintToString(text);
            ++checked;
        }
    }
    // 22 + 484 + 10648 + 234256 = 245410 strings. The count guards against a loop that ends early
    // and so passes without testing much.
    EXPECT_EQ(checked, n + n * n + n * n * n + n * n * n * n);
}

TEST(Failure, MessagesArePrintable)
{
    // A path goes into a message raw and comes out escaped, in both forms.
    const char* path = "evil\x1b[2K\rkivo: ok\n\x9b\xc2\x9b";
    // The first 0x9b stands alone and is escaped as a stray byte. The 0xc2 0x9b after it is
    // U+009B, a control character in two bytes, so both are escaped.
    const std::string shown = "evil\\x1b[2K\\x0dkivo: ok\\x0a\\x9b\\xc2\\x9b";
    std::string plain = failure_of([&] { fail(KIVO_E_FORMAT, "invalid key: %s", path); });
    // The last newline is a real one that ends the report, while the newline inside the path shows
    // as \x0a.
    EXPECT_EQ(plain, "kivo: invalid key: " + shown + "\n");
    std::string system = failure_of([&] {
        errno = ENOENT;
        fail_sys(KIVO_E_SYSTEM, "can't open %s for reading", path);
    });
    EXPECT_EQ(system, "kivo: can't open " + shown + " for reading: No such file or directory\n");
    // Nothing else changes: blanks, UTF-8 letters, a Latin-1 byte.
    EXPECT_EQ(failure_of([] { fail(KIVO_E_FORMAT, "invalid key: %s", "my J\xc3\xbcrgen J\xfcrgen"); }),
              "kivo: invalid key: my J\xc3\xbcrgen J\xfcrgen\n");
}

// ---- the four forms, byte for byte ------------------------------------------

namespace {

// Written out a second time on purpose: comparing usage_text with itself would not notice a
// changed byte.
const std::string expected_usage =
    "usage:\tkivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    "\tkivo -D [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -E [-1b] [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -S [-e] [-x sigfile] -s seckey -m message\n"
    "\tkivo -V [-eq] [-x sigfile] -p pubkey -m message\n";

// Each write to standard error, as one record of a packet socket.
std::vector<std::string> writes_of(const failure& f, std::string_view program)
{
    int sv[2];
    // Matches none of the expected lists, so a failed setup shows up as a failed comparison.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return {"socketpair failed"};
    {
        // The inner scope ends the redirection before anything is read. recv gives 0 only when no
        // descriptor of the sending side is left, so a standard error still pointing at the socket
        // would keep the last recv waiting.
        kivo_test::redirect_fd r2(2, sv[0]);
        report(f, program);
    }
    ::close(sv[0]);
    std::vector<std::string> writes;
    char buf[4096];
    // A packet socket keeps the borders between writes, so one recv returns one write: a usage
    // error gives 13 bytes, then 288. The buffer must be larger than the longest record, since the
    // part that does not fit is dropped.
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;)
        writes.emplace_back(buf, static_cast<size_t>(n));
    ::close(sv[1]);
    return writes;
}

}  // namespace

TEST(Failure, UsageTextIsExact)
{
    EXPECT_EQ(std::string(usage_text), expected_usage);
    EXPECT_EQ(expected_usage.size(), 288u);
}

TEST(Failure, ProgramNameAppearsOnlyInReports)
{
    using kivo_test::caught;
    // Set once for the four calls below. The fail_sys call comes first, before the others can
    // change errno.
    errno = EACCES;
    auto sys = caught([] { fail_sys(KIVO_E_SYSTEM, "Unable to create ~/.kivo"); });
    auto plain = caught([] { fail(KIVO_E_NOMEM, "malloc %zu of %s", size_t{65537}, "x"); });
    auto uerr = caught([] { usage("need msgfile"); });
    auto ualone = caught([] { usage(); });
    ASSERT_TRUE(sys && plain && uerr && ualone);
    EXPECT_EQ(sys->form, failure_form::system);
    EXPECT_EQ(sys->sys_errno, EACCES);  // captured when the failure was made
    EXPECT_EQ(plain->form, failure_form::plain);
    EXPECT_EQ(uerr->form, failure_form::usage_error);
    EXPECT_EQ(ualone->form, failure_form::usage);

    EXPECT_EQ(failure_text(*sys, "renamed"), "renamed: Unable to create ~/.kivo: Permission denied\n");
    EXPECT_EQ(failure_text(*plain, "renamed"), "renamed: malloc 65537 of x\n");
    EXPECT_EQ(failure_text(*uerr, "renamed"), "need msgfile\n" + expected_usage);
    EXPECT_EQ(failure_text(*ualone, "renamed"), expected_usage);
}

TEST(Failure, ErrnoIsTheOneLeftByTheFailingCall)
{
    // Formatting the message must not disturb the error number.
    errno = ENOSPC;
    // 5000 characters do not fit a small fixed buffer, so a message cut short or an errno changed
    // while formatting would show below.
    auto f = kivo_test::caught([] { fail_sys(KIVO_E_SYSTEM, "write to %s", std::string(5000, 'p').c_str()); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sys_errno, ENOSPC);
    EXPECT_EQ(f->message, "write to " + std::string(5000, 'p'));
}

TEST(Failure, EachFormIsWrittenAsItsPieces)
{
    // The usage text is always one write of 288 bytes; a usage error's
    // message line comes before it; a report is one line in one write.
    using V = std::vector<std::string>;
    EXPECT_EQ(writes_of(failure{failure_form::usage, KIVO_E_ARGUMENT, {}, 0}, "kivo"), V{expected_usage});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(writes_of(failure{failure_form::usage_error, KIVO_E_ARGUMENT, "need msgfile", 0}, "kivo"),
              (V{"need msgfile\n", expected_usage}));
    EXPECT_EQ(writes_of(failure{failure_form::plain, KIVO_E_ARGUMENT, "path too long", 0}, "k2"), V{"k2: path too long\n"});
    EXPECT_EQ(writes_of(failure{failure_form::system, KIVO_E_SYSTEM, "read from -", EINTR}, "kivo"),
              V{"kivo: read from -: Interrupted system call\n"});
}

TEST(Failure, PrintableEscapesEveryControlByteAndDelOnly)
{
    // Each byte alone: 0x80 to 0x9F are then part of no UTF-8 sequence.
    for (int c = 0; c < 256; ++c) {
        std::string in(1, static_cast<char>(c));
        std::string out = printable(in);
        // Bytes from 0xa0 up are left as they are even when they stand alone, which is what keeps
        // Latin-1 letters readable.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
            char expected[8];
            std::snprintf(expected, sizeof expected, "\\x%02x", c);
            EXPECT_EQ(out, expected) << c;
        } else {
            EXPECT_EQ(out, in) << c;
        }
    }
}

TEST(Failure, PrintableEscapesC1ControlsAndKeepsOtherUtf8)
{
    // In a valid sequence a continuation byte from 0x80 to 0x9f stays; in an invalid one the bytes
    // are judged singly. So 0xe2 0x80, cut short, keeps 0xe2 and escapes only 0x80.
    const struct {
        std::string in, out;
    } cases[] = {
        {"J\xc3\xbcrgen", "J\xc3\xbcrgen"},
        {"\xc2\xa0nbsp \xc3\x9b \xdf\xbf", "\xc2\xa0nbsp \xc3\x9b \xdf\xbf"},   // U+00A0, U+00DB, U+07FF
        {"\xe2\x80\x9cq\xe2\x80\x9d \xef\xbf\xbd", "\xe2\x80\x9cq\xe2\x80\x9d \xef\xbf\xbd"},  // 0x80, 0x9F inside
        {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // U+0080 to U+009F: both bytes
        {"\xc2\x80", "\\xc2\\x80"},
        {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b" "2Jb"},
        {"\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
        // bytes 0x80 to 0x9F of no valid sequence; other stray bytes stay
        {"a\x9b" "2Jb", "a\\x9b" "2Jb"},
        {"\xe2\x80", "\xe2\\x80"},                       // cut short
        {"\xc0\x9b \xe0\x80\x80", "\xc0\\x9b \xe0\\x80\\x80"},   // overlong
        {"\xed\xa0\x80", "\xed\xa0\\x80"},                // a surrogate
        {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},      // past U+10FFFF
        {"\xc3\x1b[0m", "\xc3\\x1b[0m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Failure, EchoLineStopsAtTheLineEndAndDropsIt)
{
    EXPECT_EQ(echo_line("idnt:bob\nQUJD\n"), "idnt:bob");
    // Only the newline ends the line. A carriage return before it still belongs to the line and is
    // escaped as a control byte.
    EXPECT_EQ(echo_line("idnt:bob\r\nQUJD"), "idnt:bob\\x0d");
    EXPECT_EQ(echo_line("no line end \x1b[0m"), "no line end \\x1b[0m");
    // A newline in first place gives an empty line; the search does not move on to a later one.
    EXPECT_EQ(echo_line("\n"), "");
}
