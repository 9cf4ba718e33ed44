// `tw why` end to end: prepared databases, the built program, its output and its log.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "tw/db.h"
#include "tw/sample.h"
#include "tw/text.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;
using test::run_tw;
using test::Sandbox;

// The ull makes the shift and the products built on it 64-bit; 16 * gib is 2^34, too large for 32
// bits.
constexpr std::uint64_t gib = 1ull << 30;

const std::string closing = "Was this right? Tell tarnwick with: tw feedback right | partly | wrong [--note TEXT]   "
                            "(stays on this machine)\n";

// The real clock, because the program under test reads its own. Tests take the time before the
// run, and where needed after it, and check the logged times against those bounds instead of exact
// values.
std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// An ordinary desktop at one second: 4 of 16 GiB in use, steady clock, little disk.
Sample machine(std::int64_t ts, float cpu, std::vector<ProcSample> procs = {}) {
    Sample s;
    s.ts = ts;
    s.cpu = cpu;
    s.mem_used = 4 * gib;
    s.mem_total = 16 * gib;
    s.mhz = 3000;
    s.disk = 1 << 20;
    s.procs = std::move(procs);
    return s;
}

// An ASSERT in here returns from this helper only; the calling test is marked failed but runs on.
void write_samples(const fs::path& db_path, const std::vector<Sample>& samples) {
    auto conn = db::open(db_path);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto written = db::insert_samples(*conn, samples);
    ASSERT_TRUE(written.has_value()) << written.error();
}

// An open or read error comes back as an empty list, the same as a log without rows, so callers
// that need a row assert the size before they index it.
std::vector<db::WhyLogRow> why_log(const fs::path& db_path) {
    auto conn = db::open(db_path);
    if (!conn) return {};
    auto rows = db::why_log_rows(*conn);
    return rows ? *rows : std::vector<db::WhyLogRow>{};
}

// The child has to print times in the zone the test formats them in, or the window line wouldn't
// match; the fixed weekday texts such as "Tue 22:13:20" hold in UTC.
test::RunOptions utc() {
    test::RunOptions o;
    o.env["TZ"] = "UTC";
    return o;
}

// Built from the logged row, since the child picks the window from its own clock and the test
// can't know the exact second.
std::string window_line(const db::WhyLogRow& row, std::size_t samples) {
    return "Window: " + day_time_text(row.from_ts) + " to " + day_time_text(row.to_ts) + "  (" +
           std::to_string(samples) + " samples)\n\n";
}

TEST(WhyE2E, CpuHogsAreNamedRankedAndLogged) {
    Sandbox sb;
    const std::int64_t t0 = now_s();
    // Two minutes ending half a minute ago, well inside the default window of "now".
    std::vector<Sample> samples;
    for (std::int64_t ts = t0 - 150; ts < t0 - 30; ++ts) {
        // Both processes hold the same load in each sample, so the averages in the answer come out
        // as exactly 60 and 30, and the machine's as 92.
        samples.push_back(machine(ts, 92, {{"stress", 3, 60, 0, 8 << 20}, {"updatedb", 1, 30, 4096, 1 << 20}}));
    }
    write_samples(sb.db(), samples);

    const auto r = run_tw(sb, {"--db", sb.db().string(), "why"}, utc());
    const std::int64_t t1 = now_s();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto log = why_log(sb.db());
    ASSERT_EQ(log.size(), 1u);
    const db::WhyLogRow& row = log[0];
    // The order matters: the process with 60% ranks before the one with 30%.
    EXPECT_EQ(row.titles, (std::vector<std::string>{"stress (3 processes) was using a large share of the CPU",
                                                    "updatedb was using a large share of the CPU"}));
    EXPECT_EQ(row.version, "0.5.1");
    EXPECT_FALSE(row.verdict.has_value());
    EXPECT_FALSE(row.note.has_value());
    EXPECT_GE(row.ts, t0);
    EXPECT_LE(row.ts, t1);
    // "now" ends the window at the moment asked, four minutes long, both ends included.
    EXPECT_GE(row.to_ts, t0);
    EXPECT_LE(row.to_ts, row.ts);
    EXPECT_EQ(row.to_ts - row.from_ts, 240);

    // The window starts 240 s before its end and the oldest sample is at t0 - 150, so all 120
    // samples count as long as the program asks within 90 s of t0.
    EXPECT_EQ(r.out, window_line(row, samples.size()) +
                         "Most likely causes:\n"
                         "\n"
                         " 1. [high] stress (3 processes) was using a large share of the CPU\n"
                         "      - averaged 60% of total CPU over the window\n"
                         "      - whole machine averaged 92% CPU\n"
                         "\n"
                         " 2. [medium] updatedb was using a large share of the CPU\n"
                         "      - averaged 30% of total CPU over the window\n"
                         "      - whole machine averaged 92% CPU\n"
                         "      > The file-search database being rebuilt. It runs briefly and "
                         "settles on its own.\n"
                         "\n" +
                         closing);

    // The logged answer is the one feedback judges.
    const auto fb = run_tw(sb, {"--db", sb.db().string(), "feedback", "right"}, utc());
    ASSERT_EQ(fb.exit_code, 0) << fb.err;
    // With two causes logged, the reply names the first one.
    EXPECT_EQ(fb.out, "Recorded: the answer about stress (3 processes) was using a large share of the CPU "
                      "was right.\n"
                      "Thanks. This stays on your machine. See the totals with `tw feedback --summary`.\n");
}

TEST(WhyE2E, QuietWindowHasNoCauseAndIsStillLogged) {
    Sandbox sb;
    const std::int64_t t0 = now_s();
    const std::int64_t when = t0 - 600;
    std::vector<Sample> samples;
    // Both ends are included, which gives 181 samples.
    for (std::int64_t ts = when - 90; ts <= when + 90; ++ts) {
        samples.push_back(machine(ts, 6, {{"bash", 1, 1.5f, 0, 5 << 20}}));
    }
    // A busy stretch outside the window must not leak into the answer.
    for (std::int64_t ts = t0 - 60; ts < t0 - 30; ++ts) {
        // These run from t0 - 60 to t0 - 31, while the window asked for ends near t0 - 510.
        samples.push_back(machine(ts, 99, {{"stress", 1, 99, 0, 1 << 20}}));
    }
    write_samples(sb.db(), samples);

    // Ten minutes ago, centred, three minutes wide: exactly the quiet samples.
    const auto r = run_tw(sb, {"why", "10M AGO", "--db", sb.db().string(), "--span", "3m"}, utc());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto log = why_log(sb.db());
    ASSERT_EQ(log.size(), 1u);
    // A row without titles: samples were found, so the answer is logged even though it names no
    // cause.
    EXPECT_TRUE(log[0].titles.empty());
    EXPECT_EQ(log[0].version, "0.5.1");
    EXPECT_EQ(log[0].to_ts - log[0].from_ts, 180);
    // from_ts + 90 is the centre of the 180 s window, the child's "now" less 600 s. That "now"
    // lies between t0 and the present, so the centre may be later than when by no more than the
    // time passed.
    EXPECT_GE(log[0].from_ts + 90, when);
    EXPECT_LE(log[0].from_ts + 90, when + (now_s() - t0));

    // The test can lose a second between writing and asking; count what the window holds.
    std::size_t inside = 0;
    for (const auto& s : samples) inside += (s.ts >= log[0].from_ts && s.ts <= log[0].to_ts);
    // Each second of delay drops one quiet sample off the start of the window; 170 of 181 leaves
    // room for 11 seconds.
    EXPECT_GE(inside, 170u);
    EXPECT_EQ(r.out, window_line(log[0], inside) +
                         "No clear cause. CPU, memory, disk, GPU, heat and power all looked normal "
                         "in this window.\n"
                         "Try a shorter or different --span. It may also be something tarnwick "
                         "can't see yet (network, or a sensor `tw sensors` shows as unavailable).\n"
                         "\n" +
                         closing);
}

TEST(WhyE2E, WhereThinnedSamplesMeetFullRateOnesNothingStalled) {
    Sandbox sb;
    const std::int64_t t0 = now_s();
    // As the recorder leaves a file: one sample per 10 s older than the cut, one per second after.
    const std::int64_t cut = t0 - 3600;
    std::vector<Sample> samples;
    for (std::int64_t ts = cut - 3600; ts < cut; ++ts) {
        // Keeps the timestamps divisible by ten, 360 in the hour.
        if (ts % 10 == 0) samples.push_back(machine(ts, 6));
    }
    for (std::int64_t ts = cut; ts <= t0; ++ts) samples.push_back(machine(ts, 6));
    write_samples(sb.db(), samples);

    // The window is centred on t0 - 3300 and reaches 600 s each way, from t0 - 3900 to t0 - 2700.
    // The cut at t0 - 3600 falls inside it, with about 30 samples ten seconds apart before it and
    // about 900 one second apart after it. The wider gaps must not be taken for a stalled machine.
    const auto r = run_tw(sb, {"--db", sb.db().string(), "why", "55m ago", "--span", "20m"}, utc());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("stalled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No clear cause."), std::string::npos) << r.out;
    const auto log = why_log(sb.db());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].titles.empty());
}

TEST(WhyE2E, EmptyWindowSaysWhatIsRecorded) {
    Sandbox sb;
    // Opening is enough to leave a database without samples, so the run below meets an empty one.
    ASSERT_TRUE(tw::db::open(sb.db()));
    const auto empty = run_tw(sb, {"--db", sb.db().string(), "why", "now"}, utc());
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "Nothing was recorded then.\n"
                         "The database is empty. Start the recorder with `tw run`.\n");
    EXPECT_EQ(empty.err, "");
    // Nothing to explain means nothing to judge, so no row is logged, unlike for a quiet window
    // that holds samples.
    EXPECT_TRUE(why_log(sb.db()).empty());

    // 2023-11-14 22:13:20 UTC and the two seconds after it: long before any window of now.
    write_samples(sb.db(), {machine(1'700'000'000, 10), machine(1'700'000'001, 10), machine(1'700'000'002, 10)});
    const auto elsewhere = run_tw(sb, {"--db", sb.db().string(), "why", "1h ago"}, utc());
    ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
    EXPECT_EQ(elsewhere.out, "Nothing was recorded then.\n"
                             "Recorded data covers Tue 22:13:20 to Tue 22:13:22. See `tw status`.\n");
    EXPECT_TRUE(why_log(sb.db()).empty());
}

TEST(WhyE2E, BadMomentOrSpanFailsBeforeTheDatabaseIsOpened) {
    Sandbox sb;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The duration errors quote what is left once "ago" is taken off: '' for "ago" and '5 minutes'
    // for "5 minutes ago".
    const Case cases[] = {
        {{"why", "Later"}, "tw: couldn't understand 'Later'. Try 15:40, 15:40:30, \"10m ago\" or now\n"},
        {{"why", "ago"}, "tw: '' needs a unit (s, m or h), e.g. 30s or 10m\n"},
        {{"why", "5 minutes ago"}, "tw: unknown unit in '5 minutes', use s, m or h\n"},
        {{"why", "now", "--span", "10"}, "tw: '10' needs a unit (s, m or h), e.g. 30s or 10m\n"},
        // WHEN is looked at first.
        {{"why", "25:00", "--span", "x"}, "tw: couldn't understand '25:00'. Try 15:40, 15:40:30, \"10m ago\" or now\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--db", sb.db().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tw(sb, args, utc());
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // None of the failed runs created the file, which shows that the arguments were checked before
    // the database was opened.
    EXPECT_FALSE(fs::exists(sb.db()));

    // A database path that cannot be a file.
    fs::create_directories(sb.root() / "folder.db");
    const auto r = run_tw(sb, {"--db", (sb.root() / "folder.db").string(), "why"}, utc());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the reason after the colon open.
    EXPECT_EQ(r.err.rfind("tw: can't open database " + (sb.root() / "folder.db").string() + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tw::cli
