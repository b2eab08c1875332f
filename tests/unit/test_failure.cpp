#include <gtest/gtest.h>

#include <cerrno>

#include "base/failure.hpp"

using namespace kivo;

TEST(Failure, UsageTextIsFixed)
{
    EXPECT_EQ(usage_text.size(), 288u);
    EXPECT_TRUE(usage_text.starts_with("usage:\tkivo -G"));
}

TEST(Failure, FormsPrintLikeErrAndErrx)
{
    try {
        fail("invalid key: %s", "k.pub");
        FAIL();
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::plain);
        EXPECT_EQ(failure_text(f, "kivo"), "kivo: invalid key: k.pub\n");
    }
    try {
        errno = ENOENT;
        fail_sys("can't open %s for %s", "x", "reading");
        FAIL();
    } catch (const failure& f) {
        EXPECT_EQ(f.form, failure_form::system);
        EXPECT_EQ(failure_text(f, "kivo"), "kivo: can't open x for reading: No such file or directory\n");
    }
    try {
        usage("need msgfile");
        FAIL();
    } catch (const failure& f) {
        EXPECT_EQ(failure_text(f, "kivo"), "need msgfile\n" + std::string(usage_text));
    }
}

TEST(Failure, PrintableEscapesControlBytes)
{
    EXPECT_EQ(printable("a\x1b[31mb\x7f\t"), "a\\x1b[31mb\\x7f\\x09");
    EXPECT_EQ(printable(std::string_view("\0x", 2)), "\\x00x");
    EXPECT_EQ(printable("n\xc3\xa9" "e"), "n\xc3\xa9" "e");
}
