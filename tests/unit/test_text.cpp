// The ident scan shared by every text reader, and the clean-identity rule
// of the binary container's identity field.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"

using namespace kivo;

namespace {

// What scan_ident makes of `text`: the identity, or "(refused)".
std::string scanned(std::string_view text)
{
    identity ident;
    ident.assign("untouched");
    if (!scan_ident(text, ident))
        return std::string("(refused)") + (ident.view() == "untouched" ? "" : " and changed");
    return ident.c_str();
}

}  // namespace

TEST(ScanIdent, IdentityAndTheRestOfItsLine)
{
    const std::string x70(70, 'x');
    const struct {
        std::string text, outcome;
    } cases[] = {
        // read as before
        {"ident:alice\nQUJD\n", "alice"},
        {"ident:alice\r\nQUJD\r\n", "alice"},                 // CR LF line ends
        {"ident:\talice\tsmith \t\n", "alice"},               // tabs and blanks on the line
        {"ident:alice smith\n", "alice"},
        {"ident:alice", "alice"},                             // no line end: the text ends the line
        {"ident:J\xc3\xbcrgen\n", "J\xc3\xbcrgen"},
        {"ident:" + x70 + "\n", std::string(63, 'x')},
        {"ident:\nQUJD\n", "QUJD"},                           // bare ident: the next line holds the identity
        {"ident:  \r\n\r\nQUJD\r\n", "QUJD"},
        {"ident:alice\nmore\x1b[0m\n", "alice"},              // the lines after the ident line are not its own
        {std::string("ident:alice\0\x1b\n", 14), "alice"},   // a zero byte ends the text
        // nothing to read, as before
        {"idnt:alice\n", "(refused)"},
        {"ident:", "(refused)"},
        {"ident: \t\n\n", "(refused)"},
        // one name shown, another held
        {"ident:alice\rident:mallory\n", "(refused)"},
        {"ident:alice\r\r\n", "(refused)"},                  // one CR before the line end, not two
        {"ident:alice\r", "(refused)"},                      // a CR with no line end after it
        {"ident:\x1b[8malice\n", "(refused)"},
        {"ident:alice\x1b[2K\n", "(refused)"},
        {"ident:alice \x7f\n", "(refused)"},
        {"ident:alice\v\n", "(refused)"},
        {"ident:alice\f\n", "(refused)"},
        {"ident:al\x01ice\n", "(refused)"},
        {"ident:" + x70 + "\b\b\b\n", "(refused)"},          // past the 63 taken, still on the line
        {"ident:\x0b\nQUJD\n", "(refused)"},                 // a skipped blank line holds a control
        {"ident:\nQU\rJD\n", "(refused)"},                   // so does the line the identity is taken from
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanned(c.text), c.outcome) << c.text;
}

TEST(ScanIdent, EveryControlByteButTabIsRefusedOnTheLine)
{
    for (int b = 0; b < 256; ++b) {
        std::string text = "ident:a" + std::string(1, static_cast<char>(b)) + "b\n";
        bool control = (b < 0x20 && b != '\t') || b == 0x7f;
        // A line end there ends the ident line; a zero byte ends the text.
        if (b == '\n' || b == 0)
            control = false;
        EXPECT_EQ(scanned(text) == "(refused)", control) << b;
        EXPECT_EQ(ident_is_clean(std::string(1, 'a') + static_cast<char>(b)), !((b < 0x20 && b != '\t') || b == 0x7f))
            << b;
    }
    EXPECT_TRUE(ident_is_clean(""));
    EXPECT_TRUE(ident_is_clean("J\xc3\xbcrgen\tx"));
    EXPECT_FALSE(ident_is_clean("alice\r"));
}
