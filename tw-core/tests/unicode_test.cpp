#include "tw/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, TrimAndLower) {
    struct Case {
        const char* in;
        const char* trimmed;
        const char* lowered;
    };
    const Case cases[] = {
        {"  10M ", "10M", "  10m "},
        {"\u3000Now\u00a0", "Now", "\u3000now\u00a0"},  // ideographic and no-break spaces
        {"", "", ""},
        {" \t\n", "", " \t\n"},
        {"\u0130", "\u0130", "i\u0307"},  // full lower-casing: dotted capital I becomes two code points
        {"CHROME.EXE", "CHROME.EXE", "chrome.exe"},
        {"\u00c9T\u00c9", "\u00c9T\u00c9", "\u00e9t\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::unicode::trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(tw::unicode::lower(c.in), c.lowered) << c.in;
    }
}

TEST(Unicode, InvalidSequencesAreReplaced) {
    EXPECT_EQ(tw::unicode::valid_utf8("a\xff" "b"), "a\uFFFDb");
    EXPECT_EQ(tw::unicode::lower("A\xc3"), "a\uFFFD");
    EXPECT_EQ(tw::unicode::trim(" \xff "), "\xff");
}

TEST(Unicode, PrintableReplacesControlCharacters) {
    EXPECT_EQ(tw::unicode::printable_utf8("evil\x1b[2Jname"), "evil\uFFFD[2Jname");
    EXPECT_EQ(tw::unicode::printable_utf8("a\tb\x7f\u0085c"), "a\uFFFDb\uFFFD\uFFFDc");
    EXPECT_EQ(tw::unicode::printable_utf8("Web Content \u00e9\xff"), "Web Content \u00e9\uFFFD");
    EXPECT_EQ(tw::unicode::printable_utf8("a\nb"), "a\uFFFDb");
    // Whole lines of output keep their line breaks and nothing else.
    EXPECT_EQ(tw::unicode::printable_text("1. evil\x1b]0;t\x07 hog\n   - \u00e9\xff\t\r\n"),
              "1. evil\uFFFD]0;t\uFFFD hog\n   - \u00e9\uFFFD\uFFFD\uFFFD\n");
}

}  // namespace
