// Columns count characters, so names in other scripts line up with ASCII ones.

#include <string>

#include <gtest/gtest.h>

#include "columns.h"

namespace {

using tw::cli::char_count;
using tw::cli::first_chars;
using tw::cli::pad_left;
using tw::cli::pad_right;

TEST(Columns, CountAndCutByCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t chars;
        std::size_t cut;
        std::string first;
    };
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 3, "abc"},
        {"abc", 3, 0, ""},
        {"\xc3\xa9t\xc3\xa9", 3, 2, "\xc3\xa9t"},                    // été: two-byte letters
        {"\xe6\x97\xa5\xe6\x9c\xac", 2, 1, "\xe6\x97\xa5"},          // 日本
        {"a\xf0\x9f\x98\x80" "b", 3, 2, "a\xf0\x9f\x98\x80"},       // an emoji is one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(char_count(c.text), c.chars) << c.text;
        EXPECT_EQ(first_chars(c.text, c.cut), c.first) << c.text;
    }
}

TEST(Columns, PaddingCountsCharactersAndKeepsLongTextWhole) {
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_left("ab", 4), "  ab");
    EXPECT_EQ(pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
    EXPECT_EQ(pad_left("\xe6\x97\xa5\xe6\x9c\xac", 3), " \xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
    EXPECT_EQ(pad_left("abcdef", 4), "abcdef");
}

}  // namespace
