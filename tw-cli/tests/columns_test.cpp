// Columns are measured in terminal columns, so names in other scripts line up with ASCII ones.

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blame_cmd.h"
#include "columns.h"
#include "top.h"
#include "tw/unicode.h"

namespace {

using tw::ProcSample;
using tw::Sample;
using tw::cli::pad_left;
using tw::cli::pad_right;

constexpr std::uint64_t MiB = 1ULL << 20;

TEST(Columns, PaddingCountsColumnsAndKeepsLongTextWhole) {
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_left("ab", 4), "  ab");
    EXPECT_EQ(pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
    EXPECT_EQ(pad_left("\xe6\x97\xa5\xe6\x9c\xac", 5), " \xe6\x97\xa5\xe6\x9c\xac");  // 日本 is four columns
    EXPECT_EQ(pad_right("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(pad_right("e\xcc\x81", 2), "e\xcc\x81 ");  // the accent takes no column
    EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
    EXPECT_EQ(pad_left("abcdef", 4), "abcdef");
}

// One program with fixed figures, in the `tw top` screen.
std::string top_screen(const std::string& name, std::uint32_t n) {
    Sample s;
    s.procs = {ProcSample{name, n, 20.0f, 0, 3ULL << 30}};
    return tw::cli::top_text(s, 10);
}

// One program using all of ten busy minutes on mains power, in the `tw blame` report.
std::string blame_report(const std::string& name) {
    constexpr std::int64_t now = 1'700'000'000;
    std::vector<Sample> samples;
    for (int k = 0; k <= 60; ++k) {
        Sample s;
        s.ts = now - 600 + 10 * k;
        s.cpu = 100;
        s.mem_total = 16384 * MiB;
        s.sensors.ac = true;
        s.procs = {ProcSample{name, 1, 100.0f, 0, 1500 * MiB}};
        samples.push_back(std::move(s));
    }
    return tw::cli::blame_text(samples, now);
}

// The line holding `figures`, and the terminal column at which they start.
std::optional<std::pair<std::string, std::size_t>> column_of(const std::string& text, const std::string& figures) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find(figures); at != std::string::npos) {
            return std::pair{line, tw::unicode::display_width(std::string_view(line).substr(0, at))};
        }
    }
    return std::nullopt;
}

TEST(Columns, WideNamesLineUpInTopAndBlame) {
    const std::string kanji = "\xe6\xbc\xa2\xe5\xad\x97";  // 漢字
    std::string twenty_wide;                               // 40 columns
    for (int i = 0; i < 20; ++i) twenty_wide += "\xe6\xbc\xa2";
    const std::string sixteen_wide = twenty_wide.substr(0, 16 * 3);
    const std::string seventeen_wide = twenty_wide.substr(0, 17 * 3);

    const std::string top_figures = "20.0%     3.0 GB       0 KB";
    const std::string cpu_share = "100%   10 min of full-CPU time";
    const std::string memory = "1500 MB";
    struct Case {
        const char* what;
        std::string text;     // the whole screen or report
        std::string figures;  // what follows the name column
        std::string start;    // how the line begins: the name as shown
        std::size_t column;   // where the figures must start
    };
    const Case cases[] = {
        // `tw top`: the name column is 34 wide, then a blank and the CPU figure right-aligned in 5.
        {"top, ASCII", top_screen("code", 1), top_figures, "code ", 36},
        {"top, wide", top_screen(kanji, 1), top_figures, kanji + " ", 36},
        {"top, wide with a count", top_screen(kanji, 3), top_figures, kanji + " (3) ", 36},
        {"top, wide cut to fit", top_screen(twenty_wide, 1), top_figures, seventeen_wide + " ", 36},
        {"top, a wide letter that no longer fits", top_screen("a" + twenty_wide, 1), top_figures,
         "a" + sixteen_wide + "  ", 36},
        {"top, full-width Latin", top_screen("\xef\xbd\x86\xef\xbd\x95\xef\xbd\x8c\xef\xbd\x8c", 1), top_figures,
         "\xef\xbd\x86\xef\xbd\x95\xef\xbd\x8c\xef\xbd\x8c ", 36},
        {"top, combining accents", top_screen("e\xcc\x81t\xcc\x81", 1), top_figures, "e\xcc\x81t\xcc\x81 ", 36},
        // `tw blame`: two blanks, the name padded to 28, a blank, the figure right-aligned.
        {"blame CPU share, ASCII", blame_report("code"), cpu_share, "  code ", 33},
        {"blame CPU share, wide", blame_report(kanji), cpu_share, "  " + kanji + " ", 33},
        {"blame memory, ASCII", blame_report("code"), memory, "  code ", 33},
        {"blame memory, wide", blame_report(kanji), memory, "  " + kanji + " ", 33},
    };
    for (const auto& c : cases) {
        const auto found = column_of(c.text, c.figures);
        ASSERT_TRUE(found) << c.what << "\n" << c.text;
        const auto& [line, column] = *found;
        EXPECT_EQ(column, c.column) << c.what << "\n" << line;
        EXPECT_TRUE(line.starts_with(c.start)) << c.what << "\n" << line;
    }
}

}  // namespace
