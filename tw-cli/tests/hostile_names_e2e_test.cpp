// Names and titles read from the database reach the terminal cleaned: a crafted database (or a
// process that named itself so) cannot send escape sequences through any command.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "tw/db.h"
#include "tw/sample.h"
#include "tw/unicode.h"

namespace {

namespace fs = std::filesystem;
using tw::test::run_tw;
using tw::test::Sandbox;

// A terminal title, a screen clear, a bell, a raw C1 introducer, DEL and a broken byte.
const std::string hostile = "evil\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                            "31m\x7f\xff";

// Nothing a terminal acts on: valid UTF-8, and no control character but the line break.
::testing::AssertionResult printable(std::string_view out) {
    if (tw::unicode::valid_utf8(out) != out) return ::testing::AssertionFailure() << "not UTF-8: " << out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        const bool c1 = c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(out[i + 1]) < 0xa0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
            return ::testing::AssertionFailure() << "control byte " << int(c) << " at " << i << " in: " << out;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(HostileNames, AreCleanedInEveryCommandThatPrintsThem) {
    Sandbox sb;
    const fs::path db = sb.db();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    {
        auto conn = tw::db::open(db);
        ASSERT_TRUE(conn) << conn.error();
        std::vector<tw::Sample> samples;
        for (std::int64_t t = now - 7200; t <= now; t += 10) {
            tw::Sample s;
            s.ts = t;
            s.cpu = 95;
            s.mem_total = 16ULL << 30;
            s.mem_used = 4ULL << 30;
            s.mhz = 3000;
            s.disk = 200ULL << 20;
            s.procs = {{hostile, 3, 90.0f, 200ULL << 20,
                        (1ULL << 30) + static_cast<std::uint64_t>(t - now + 7200) * (1ULL << 20)}};
            samples.push_back(s);
        }
        ASSERT_TRUE(tw::db::insert_samples(*conn, samples));
        const std::vector<std::string> titles = {hostile + " was using a large share of the CPU"};
        ASSERT_TRUE(tw::db::log_why(*conn, now - 60, now - 300, now - 60, titles));
    }
    struct Case {
        std::vector<std::string> args;
        const char* shows;     // a line of the answer
        bool names_it = true;  // the answer names the program, its bad bytes replaced
    };
    const Case cases[] = {
        {{"feedback", "right"}, "Recorded: the answer about evil"},
        {{"feedback", "--summary"}, "Judged by you: 1.", false},
        {{"why"}, "evil"},
        {{"blame"}, "evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"--db", db.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tw(sb, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        if (c.names_it) {
            EXPECT_NE(r.out.find("evil\xef\xbf\xbd"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(printable(r.out));
        EXPECT_TRUE(printable(r.err));
    }
    // The export is JSON, whose escapes already keep the bytes off the terminal.
    const auto exported = run_tw(sb, {"--db", db.string(), "feedback", "--export"});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_NE(exported.out.find("evil\\u001b]0;owned\\u0007"), std::string::npos) << exported.out;
    EXPECT_TRUE(printable(exported.out));
}

}  // namespace
