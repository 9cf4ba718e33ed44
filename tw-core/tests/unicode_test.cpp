#include "tw/unicode.h"

#include <string>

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
    EXPECT_EQ(tw::unicode::valid_utf8("a\xff"
                                      "b"),
              "a\uFFFDb");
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

// What a terminal shows: CJK, full-width forms and emoji take two columns, combining marks none.
TEST(Unicode, WidthAndCutByTerminalColumns) {
    struct Case {
        std::string text;
        std::size_t width;
        std::size_t cut;
        std::string first;
    };
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 3, "abc"},
        {"abc", 3, 0, ""},
        {"\xc3\xa9t\xc3\xa9", 3, 2, "\xc3\xa9t"},            // été: two-byte letters, one column each
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 2, "\xe6\x97\xa5"},  // 日本: two columns a letter
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 3, "\xe6\x97\xa5"},  // a wide letter is never split
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 1, ""},
        {"a\xf0\x9f\x98\x80"
         "b",
         4, 3, "a\xf0\x9f\x98\x80"},  // an emoji is wide
        {"a\xf0\x9f\x98\x80"
         "b",
         4, 2, "a"},
        {"\xef\xbd\x86\xef\xbd\x95", 4, 2, "\xef\xbd\x86"},              // full-width Latin "fu"
        {"e\xcc\x81t", 2, 1, "e\xcc\x81"},                               // a combining accent stays with its letter
        {"\xed\x95\x9c\xea\xb8\x80", 4, 4, "\xed\x95\x9c\xea\xb8\x80"},  // 한글
        {"a\xff"
         "b",
         3, 2, "a\xff"},                 // a broken byte shows as one
        {"\xe6\x97", 1, 1, "\xe6\x97"},  // so does a cut-off sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::unicode::display_width(c.text), c.width) << c.text;
        EXPECT_EQ(tw::unicode::first_columns(c.text, c.cut), c.first) << c.text << " cut to " << c.cut;
    }
}

}  // namespace
