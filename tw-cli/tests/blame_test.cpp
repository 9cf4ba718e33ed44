// `tw blame`: the report over prepared windows, and the command on a prepared database.

#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bench_data.h"
#include "blame_cmd.h"
#include "e2e.h"
#include "tw/db.h"

namespace {

using tw::BlameReport;
using tw::BlameRow;
using tw::ProcSample;
using tw::Sample;
using tw::cli::blame_days;
using tw::cli::blame_text;
using tw::cli::short_duration_text;
using tw::cli::usage_changes;
using tw::cli::UsageChange;
using Kind = tw::cli::UsageChange::Kind;

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::int64_t day = 86400;
// Tue 14 Nov 2023 22:13:20 UTC; the tests run with TZ=UTC.
constexpr std::int64_t now = 1'700'000'000;

// `count` samples `step` seconds apart from `from`; `fill` sets each one up.
std::vector<Sample> series(std::int64_t from, int count, int step, const std::function<void(Sample&, int)>& fill) {
    // The samples reach over (count - 1) * step seconds: 61 of them 10 s apart span 600 s. `fill`
    // runs after the time and the 16 GiB of total memory are set, so it may override either.
    std::vector<Sample> out;
    for (int k = 0; k < count; ++k) {
        Sample s;
        s.ts = from + static_cast<std::int64_t>(k) * step;
        s.mem_total = 16384 * MiB;
        fill(s, k);
        out.push_back(std::move(s));
    }
    return out;
}

// Memory is given in MiB and stored in bytes; `cpu` is a percentage on the same scale as the
// sample's own cpu.
ProcSample prog(std::string name, float cpu, std::uint64_t mem_mib) {
    return {std::move(name), 1, cpu, 0, mem_mib * MiB};
}

// Each unit is tried on both sides of its boundary: seconds from 60, minutes from 90 s, hours with
// one decimal from 5400 s. Rounding shows at the edges: 90 s is 1.5 min and prints as 2 min, 5399
// s is 89.98 min and prints as 90.
TEST(BlameText, ShortDurations) {
    const std::pair<double, const char*> cases[] = {
        {0, "under a minute"}, {59.9, "under a minute"}, {60, "60 s"},    {89, "89 s"},
        {90, "2 min"},         {5399, "90 min"},         {5400, "1.5 h"}, {36000, "10.0 h"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(short_duration_text(s), text) << s;
}

TEST(BlameText, DaysAreClampedToOneToThirty) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {lo, 1}, {-3, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 7}, {30, 30}, {31, 30}, {90, 30}, {hi, 30},
    };
    for (const auto& [given, used] : cases) EXPECT_EQ(blame_days(given), used) << given;
}

TEST(BlameText, TooLittleRecorded) {
    EXPECT_EQ(blame_text({}, now),
              "Not enough recorded yet (under a minute of data). Leave `tw start` running for a day or two and "
              "try again.\n");
    // Nine samples a minute apart and a last one: 540 + gap + 1 s.
    auto window = [](std::int64_t last_gap) {
        auto s = series(now - 1000, 10, 60, [](Sample& x, int) { x.cpu = 10; });
        Sample last;
        last.ts = s.back().ts + last_gap;
        s.push_back(last);
        return s;
    };
    // A gap of 58 s makes 599 s, which also rounds to 10 min in the text but is still one second
    // short; 59 s makes 600 and gets the report. The limit applies to the seconds, not to the
    // rounded figure.
    EXPECT_EQ(blame_text(window(58), now).rfind("Not enough recorded yet (10 min of data).", 0), 0U);
    EXPECT_EQ(blame_text(window(59), now).rfind("Looking at 10 min of recording.\n", 0), 0U);  // exactly 600 s
}

// Ten minutes at full load on mains power, never hot, with six programs.
std::vector<Sample> ten_busy_minutes(const std::vector<ProcSample>& procs) {
    // 61 samples span 600 s and count as 601, just over the least a report needs. At a load of 100
    // each program's cpu figure is also its share in percent.
    return series(now - 600, 61, 10, [&](Sample& s, int) {
        s.cpu = 100;
        s.sensors.ac = true;
        s.procs = procs;
    });
}

TEST(BlameText, WholeReportOfAShortWindow) {
    const std::string long_name = "a-program-with-a-very-long-name.bin";  // 35 characters, not cut
    const auto text = blame_text(ten_busy_minutes({
                                     prog("alpha", 40, 1500),
                                     prog(long_name, 30, 2500),
                                     prog("gamma", 10, 700),
                                     prog("delta", 6, 0),
                                     prog("epsilon", 5, 300),
                                     prog("zeta", 3, 0),
                                 }),
                                 now);
    // Of 601 s at full load alpha's 40% is 240 s, or 4 min, and delta's 6% is 36 s, under a
    // minute. Lists stop at five names: zeta's 3% falls into the 9% left over, together with 6%
    // that no program accounts for. The 35-character name overruns its column of 28 and pushes the
    // figures right. Sections with nothing to tell still appear and say so.
    EXPECT_EQ(text, "Looking at 10 min of recording.\n"
                    "Machine used 10 min of full-CPU time; under a minute of it hot (80 C or more).\n"
                    "\nWho ran the machine hot (share of the hot time):\n"
                    "  (nothing to report)\n"
                    "\nWho used the battery (share of CPU used unplugged):\n"
                    "  (nothing to report)\n"
                    "\nWho used the most CPU overall:\n"
                    "  alpha                           40%   4 min of full-CPU time\n"
                    "  a-program-with-a-very-long-name.bin    30%   3 min of full-CPU time\n"
                    "  gamma                           10%   60 s of full-CPU time\n"
                    "  delta                            6%   under a minute of full-CPU time\n"
                    "  epsilon                          5%   under a minute of full-CPU time\n"
                    "  everything else                  9%   (smaller programs, and things not recorded)\n"
                    "\nWho holds the most memory (average while running):\n"
                    "  a-program-with-a-very-long-name.bin   2500 MB\n"
                    "  alpha                          1500 MB\n"
                    "  gamma                           700 MB\n"
                    "  epsilon                         300 MB\n"
                    "  delta                             0 MB\n"
                    "\nMemory that keeps growing (possible leaks):\n"
                    "  None. No program's memory climbed steadily for an hour or more.\n"
                    "\nWhat got heavier in the last 24 hours, compared with before:\n"
                    "  (need at least an hour of older recording and 10 minutes from today to compare)\n"
                    "\nHeat and battery shares are estimates: each program is blamed for its share of the CPU in use\n"
                    "at the time. Only each moment's busiest programs are recorded, so small ones don't appear.\n"
                    "Next step: `tw fix` can lower a heavy program's priority or trim what starts at login.\n");
}

TEST(BlameText, EverythingElseLineOnlyForFivePercentOrMore) {
    struct Case {
        std::vector<float> shares;
        std::string rest;  // the line's percent column; empty: no line
    };
    // The line shows what is left of 100 after the printed programs, not the sum of the unprinted
    // ones: 40+30+10+6+5 leaves 9 although the sixth program has only 3. In the second case 4 is
    // left, below the limit of 5, so no line appears.
    const Case cases[] = {
        {{40, 30, 10, 6, 5, 3}, "    9%"},  // the five printed add up to 91
        {{40, 30, 10, 8, 8, 4}, ""},        // 96
        {{40, 30, 20}, "   10%"},           // three in all, 90
        {{50, 30, 20}, ""},                 // three in all, 100
    };
    for (const auto& c : cases) {
        std::vector<ProcSample> procs;
        for (std::size_t i = 0; i < c.shares.size(); ++i)
            procs.push_back(prog("p" + std::to_string(i), c.shares[i], 1));
        const auto text = blame_text(ten_busy_minutes(procs), now);
        const std::string name = "  everything else              ";  // padded to 28, then a blank
        const auto at = text.find(name);
        if (c.rest.empty()) {
            EXPECT_EQ(at, std::string::npos) << text;
        } else {
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_EQ(text.substr(at + name.size(), 6), c.rest) << text;
        }
    }
}

TEST(BlameText, UsageChangesFollowTheirThresholds) {
    struct Side {
        double percent;  // average CPU share over the part
        double mem_mb;
    };
    struct Case {
        const char* what;
        std::optional<Side> before;
        Side after;
        std::vector<Kind> changes;
    };
    // A rise needs both an absolute and a relative step, and the near misses break just one: 10 ->
    // 17 adds 7 but is 1.7 times, 2 -> 4.9 is 2.45 times but adds 2.9. For memory, 1000 -> 1400 is
    // 1.4 times and 100 -> 399 adds 299. In the last case a rise of 3 points and one of 300 MiB
    // weigh 3 each, and the CPU change comes first.
    const Case cases[] = {
        {"1 -> 4 %: up by 3 and 1.8 times", Side{1, 10}, {4, 10}, {Kind::cpu_up}},
        {"10 -> 17 %: up by 7 but under 1.8 times", Side{10, 10}, {17, 10}, {}},
        {"2 -> 4.9 %: 1.8 times but up by less than 3", Side{2, 10}, {4.9, 10}, {}},
        {"new at 2 %", std::nullopt, {2, 10}, {Kind::appeared}},
        {"new at 1.9 %", std::nullopt, {1.9, 10}, {}},
        {"memory 500 -> 800 MiB", Side{5, 500}, {5, 800}, {Kind::memory}},
        {"memory 1000 -> 1400 MiB: under 1.5 times", Side{5, 1000}, {5, 1400}, {}},
        {"memory 100 -> 399 MiB: under 300 more", Side{5, 100}, {5, 399}, {}},
        {"CPU and memory with equal keys: CPU first", Side{1, 500}, {4, 800}, {Kind::cpu_up, Kind::memory}},
    };
    for (const auto& c : cases) {
        // A total of 100 s makes each row's cpu_s its percent.
        BlameReport older;
        older.covered_s = 100;
        BlameReport recent;
        recent.covered_s = 100;
        // Without `before` the older report has no row for the program, which is what makes it
        // count as new.
        if (c.before) older.rows.push_back({"prog", c.before->percent, 0, 0, c.before->mem_mb});
        recent.rows.push_back({"prog", c.after.percent, 0, 0, c.after.mem_mb});
        std::vector<Kind> kinds;
        for (const auto& ch : usage_changes(recent, older)) {
            kinds.push_back(ch.kind);
            EXPECT_EQ(ch.name, "prog");
        }
        EXPECT_EQ(kinds, c.changes) << c.what;
    }

    // Programs seen only before give nothing; the rest come by key, largest first.
    BlameReport older;
    older.covered_s = 100;
    older.rows = {{"gone", 50, 0, 0, 100}, {"faster", 1, 0, 0, 10}, {"bigger", 1, 0, 0, 100}};
    BlameReport recent;
    recent.covered_s = 100;
    recent.rows = {{"fresh", 5, 0, 0, 10}, {"faster", 5, 0, 0, 10}, {"bigger", 1, 0, 0, 1000}};
    const auto changes = usage_changes(recent, older);
    ASSERT_EQ(changes.size(), 3U);
    EXPECT_EQ(changes[0].name, "bigger");  // 900 MiB more weighs 9
    EXPECT_EQ(changes[0].old_value, 100);
    EXPECT_EQ(changes[0].new_value, 1000);
    EXPECT_EQ(changes[1].name, "fresh");   // 5
    EXPECT_EQ(changes[2].name, "faster");  // 4
    EXPECT_EQ(changes[2].kind, Kind::cpu_up);
}

// Two hours two days ago and the last two hours: a renderer that ran the machine hot on battery,
// a program whose memory climbs 1 MiB every 10 s, and programs that got heavier.
std::vector<Sample> two_days(std::int64_t end) {
    // 721 samples 10 s apart make two hours. This stretch ends two days before `end`, wholly
    // outside the last 24 hours, and so serves as the `before` of the comparison. It is cool and
    // on mains, which leaves all heat and battery use to the recent one.
    auto older = series(end - 2 * day - 7200, 721, 10, [](Sample& s, int) {
        s.cpu = 20;
        s.sensors.ac = true;
        s.sensors.temp = 50;
        s.procs = {prog("steady.exe", 10, 400), prog("grower.exe", 1, 100), prog("bloat.exe", 3, 500)};
    });
    // 90 C without mains makes the whole recent stretch count as hot and as battery time.
    // leaky.exe goes from 400 to 1120 MiB, one MiB a sample; its 0.5% of CPU is below the 2% a new
    // program needs, so it stays out of the list of what got heavier.
    auto recent = series(end - 7200, 721, 10, [](Sample& s, int k) {
        s.cpu = 100;
        s.sensors.ac = false;
        s.sensors.batt = 60;
        s.sensors.temp = 90;
        // newbie-b and newbie-c both print as 6% but are ordered by 6.4 and 5.8. grower.exe gains
        // 4 points and bloat.exe 350 MiB, which weigh 4 and 3.5 and put them next, leaving
        // newbie-d's 2.6 in seventh place.
        s.procs = {prog("render.exe", 60, 900),
                   prog("steady.exe", 10, 400),
                   prog("newbie-a", 7, 50),
                   prog("newbie-b", 6.4f, 50),
                   prog("newbie-c", 5.8f, 50),
                   prog("grower.exe", 5, 100),
                   prog("bloat.exe", 3, 850),
                   prog("newbie-d", 2.6f, 50),
                   prog("leaky.exe", 0.5f, 400 + static_cast<std::uint64_t>(k))};
    });
    older.insert(older.end(), recent.begin(), recent.end());
    return older;
}

// The lines of the section under `heading`, up to the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    std::vector<std::string> lines;
    // The line breaks on both sides make the heading match as a whole line, and the + 2 below
    // steps over both. A missing heading gives an empty list, so callers have to check before
    // taking the first line.
    auto at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return lines;
    at += heading.size() + 2;
    while (at < text.size() && text[at] != '\n') {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

const std::string hot_heading = "Who ran the machine hot (share of the hot time):";
const std::string battery_heading = "Who used the battery (share of CPU used unplugged):";
const std::string cpu_heading = "Who used the most CPU overall:";
const std::string growth_heading = "Memory that keeps growing (possible leaks):";
const std::string heavier_heading = "What got heavier in the last 24 hours, compared with before:";

TEST(BlameText, NamesTheHotBatteryHogTheLeakAndWhatGotHeavier) {
    const auto text = blame_text(two_days(now), now);
    // The 46 hours between the two stretches are not counted as recording.
    EXPECT_EQ(text.rfind("Looking at 4.0 h of recording.\n", 0), 0U) << text;

    const auto hot = section(text, hot_heading);
    ASSERT_FALSE(hot.empty()) << text;
    EXPECT_EQ(hot[0], "  render.exe                      60%   about 72 min of heat");
    const auto battery = section(text, battery_heading);
    ASSERT_FALSE(battery.empty()) << text;
    EXPECT_EQ(battery[0], "  render.exe                      60%   72 min of full-CPU time");
    // The 72 min are 60% of the hot and the battery time, which is the recent 120 min alone, but
    // only 50% here: the older two hours at 20% load add 24 min of full-CPU time, and 72 of 144 is
    // half.
    EXPECT_EQ(section(text, cpu_heading).at(0), "  render.exe                      50%   72 min of full-CPU time");

    // 460 and 1060 match the means of the first and the last twenty minutes, not the single
    // samples at the ends (400 and 1120); 600 MB over two hours gives 300 an hour. 20:13 is two
    // hours before `now`. grower.exe is absent, as its memory stays at 100 MiB.
    EXPECT_EQ(section(text, growth_heading),
              (std::vector<std::string>{
                  "  leaky.exe                    460 MB -> 1060 MB over 2.0 h (about 300 MB an hour), since Tue 20:13",
                  "  Restarting a leaking program gives the memory back. If it keeps happening, check for an update.",
              }));

    // Seven changes, six shown: newbie-d (2.6 %) has the smallest key.
    EXPECT_EQ(section(text, heavier_heading), (std::vector<std::string>{
                                                  "  NEW      render.exe appeared and averages 60% of the CPU",
                                                  "  NEW      newbie-a appeared and averages 7% of the CPU",
                                                  "  NEW      newbie-b appeared and averages 6% of the CPU",
                                                  "  NEW      newbie-c appeared and averages 6% of the CPU",
                                                  "  CPU UP   grower.exe: 1% -> 5% of the CPU",
                                                  "  MEMORY   bloat.exe: 500 MB -> 850 MB",
                                              }));
}

TEST(BlameText, SameUsageAsBeforeStandsOutNowhere) {
    auto same = [](Sample& s, int) {
        s.cpu = 30;
        s.procs = {prog("steady.exe", 20, 400)};
    };
    // Two hours on each side of the 24-hour line are enough to compare, so the expected sentence
    // means that nothing changed, not that too little was recorded.
    auto samples = series(now - 2 * day, 721, 10, same);
    const auto recent = series(now - 7200, 721, 10, same);
    samples.insert(samples.end(), recent.begin(), recent.end());
    EXPECT_EQ(section(blame_text(samples, now), heavier_heading),
              std::vector<std::string>{"  Nothing stands out. Usage looks the same as before."});
}

// The database as the recorder leaves it.
void record(const std::filesystem::path& db_path, const std::vector<Sample>& samples) {
    // A failed ASSERT leaves only this helper, which has to return void for it; the calling test
    // goes on. The connection ends with the function, before the command opens the file in its own
    // process.
    auto conn = tw::db::open(db_path);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(tw::db::insert_samples(*conn, samples));
}

TEST(BlameCommand, NamesTheProgramsOfAPreparedDatabase) {
    tw::test::Sandbox sb;
    // The command reads its own clock, so the samples end five seconds back and all lie before its
    // `now`.
    const auto end = static_cast<std::int64_t>(std::time(nullptr)) - 5;
    record(sb.db(), two_days(end));

    const auto week = tw::test::run_tw(sb, {"--db", sb.db().string(), "blame"});
    ASSERT_EQ(week.exit_code, 0) << week.err;
    EXPECT_EQ(week.out.rfind("Looking at 4.0 h of recording.\n", 0), 0U) << week.out;
    for (const auto& heading : {hot_heading, battery_heading, cpu_heading}) {
        const auto lines = section(week.out, heading);
        ASSERT_FALSE(lines.empty()) << heading;
        EXPECT_EQ(lines[0].rfind("  render.exe ", 0), 0U) << heading << "\n" << week.out;
    }
    const auto growth = section(week.out, growth_heading);
    ASSERT_FALSE(growth.empty());
    // The check stops before the starting time, which depends on when the test runs.
    EXPECT_EQ(growth[0].rfind("  leaky.exe                    460 MB -> 1060 MB over 2.0 h", 0), 0U) << week.out;
    EXPECT_NE(week.out.find("  CPU UP   grower.exe: 1% -> 5% of the CPU\n"), std::string::npos) << week.out;

    // A negative count of days looks at one day: the older hours are not loaded.
    const auto clamped = tw::test::run_tw(sb, {"blame", "--days=-3", "--db", sb.db().string()});
    ASSERT_EQ(clamped.exit_code, 0) << clamped.err;
    EXPECT_EQ(clamped.out.rfind("Looking at 2.0 h of recording.\n", 0), 0U) << clamped.out;
    EXPECT_EQ(
        section(clamped.out, heavier_heading),
        std::vector<std::string>{"  (need at least an hour of older recording and 10 minutes from today to compare)"});
    // With the colon this is the form of a line about rising usage; the bare name still appears in
    // the list of memory.
    EXPECT_EQ(clamped.out.find("bloat.exe: "), std::string::npos);
}

TEST(BlameCommand, ThirtyDaysAtMost) {
    tw::test::Sandbox sb;
    const auto end = static_cast<std::int64_t>(std::time(nullptr)) - 5;
    auto busy = [](Sample& s, int) {
        s.cpu = 50;
        s.procs = {prog("busy.exe", 40, 100)};
    };
    auto samples = series(end - 40 * day, 121, 10, busy);  // beyond 30 days: never loaded
    // 29 days is inside the limit with a day to spare. 121 samples make 20 min, so 40 min in the
    // report would mean that the 40-day-old ones had been loaded too, as an unclamped 90 would do.
    const auto in_range = series(end - 29 * day, 121, 10, busy);
    samples.insert(samples.end(), in_range.begin(), in_range.end());
    record(sb.db(), samples);

    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "blame", "--days", "90"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Looking at 20 min of recording.\n", 0), 0U) << r.out;
}

TEST(BlameCommand, EmptyDatabaseAndUnopenableDatabase) {
    tw::test::Sandbox sb;
    // Opening creates the database, and the temporary connection is dropped at once, which leaves
    // a file without samples. That is no error: the command exits with 0 and prints the text
    // blame_text gives for an empty window.
    ASSERT_TRUE(tw::db::open(sb.db()));
    const auto empty = tw::test::run_tw(sb, {"--db", sb.db().string(), "blame"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out,
              "Not enough recorded yet (under a minute of data). Leave `tw start` running for a day or two and "
              "try again.\n");

    // A folder where the file should be.
    const auto folder = sb.root() / "a-folder.db";
    std::filesystem::create_directories(folder);
    const auto bad = tw::test::run_tw(sb, {"--db", folder.string(), "blame"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("tw: can't open database " + folder.string() + ": ", 0), 0U) << bad.err;
}

TEST(BlameCommand, ReadFromTheDatabaseItIsTheReportOfTheLoadedWindow) {
    // Eight days of realistic recording, a sample a minute, where the editor that leaks all
    // week restarts twice, a program is listed only now and then, and some program rows belong
    // to no sample.
    auto conn = tw::db::open(":memory:");
    ASSERT_TRUE(conn.has_value());
    const std::int64_t end = now;
    std::vector<Sample> batch;
    for (std::int64_t ts = end - 8 * day; ts <= end; ts += 60) {
        auto s = tw::bench_data::make_sample(ts, end);
        for (auto& p : s.procs) {
            // Two separate stretches with a fifth of the memory: 26 hours in the middle of the
            // week and the last half day. Each begins with a sharp drop that interrupts the
            // growth.
            const bool restarted = ts > end - 5 * day && ts < end - 4 * day + 7200;
            if (p.name == "code" && (restarted || ts > end - day / 2)) p.mem /= 5;
        }
        // ts / 60 goes up by one each step, so every seventh sample lists the program, with memory
        // between 900 and 1899 MiB.
        if ((ts / 60) % 7 == 0) s.procs.push_back(prog("sometimes", 35, 900 + static_cast<std::uint64_t>(ts % 1000)));
        batch.push_back(std::move(s));
        if (batch.size() == 1000) {
            ASSERT_TRUE(tw::db::insert_samples(*conn, batch).has_value());
            batch.clear();
        }
    }
    // The loop makes 11521 samples, both ends included, and inserts them by the thousand; this
    // stores the 521 left over.
    ASSERT_TRUE(tw::db::insert_samples(*conn, batch).has_value());
    // The samples lie whole minutes from `end`, so rows 30 s off match none. Their 900 would stand
    // out in a report that counted them.
    ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO procs VALUES ({},'orphan',1,900,0,100), ({},'orphan',1,900,0,100)",
                                       end - 30, end + 30))
                    .has_value());

    // Beyond the plain cases: an end that is no sample's time; one more than a day after the last
    // sample, where the last 24 hours hold nothing but an orphan row; and one a day before the
    // first sample, where the window is empty.
    const std::pair<std::int64_t, std::int64_t> asks[] = {
        {end, 7}, {end, 1}, {end, 30}, {end - 2 * day - 1234, 3}, {end + day + 5, 7}, {end - 9 * day, 7},
    };
    bool saw_growth = false, saw_change = false;
    for (const auto& [at, days] : asks) {
        SCOPED_TRACE(fmt::format("now {} days {}", at, days));
        // One report is worked out from samples in memory, the other straight from the database,
        // and the first is the yardstick. The days are clamped by hand here because load_window
        // takes the start as a time.
        auto loaded = tw::db::load_window(*conn, at - blame_days(days) * day, at, true);
        ASSERT_TRUE(loaded.has_value());
        const auto want = blame_text(*loaded, at);
        const auto got = blame_text(*conn, days, at);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, want);
        // A report without leaks has one line in this section; one with them has at least an entry
        // and the advice. With saw_change this makes sure that the texts compared were not all of
        // the nothing-to-report kind.
        saw_growth = saw_growth || section(want, growth_heading).size() > 1;
        saw_change = saw_change || want.find("  NEW      sometimes") != std::string::npos ||
                     want.find("  MEMORY   ") != std::string::npos || want.find("  CPU UP   ") != std::string::npos;
    }
    EXPECT_TRUE(saw_growth);
    EXPECT_TRUE(saw_change);
}

}  // namespace
