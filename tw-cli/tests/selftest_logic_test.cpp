// The self-test's decisions on canned samples and findings: which titles count, judging, the
// not-quiet carry-over, the report, the memory sizing and the clean-up of old scratch files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selftest_logic.h"
#include "temp_dir.h"

namespace st = tw::selftest;
namespace fs = std::filesystem;
using tw::Sample;

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t GiB = 1ULL << 30;

// Sets just the title and the evidence, the two parts the expected results below are built from.
tw::Finding finding(std::string title, std::vector<std::string> evidence = {}) {
    tw::Finding f;
    f.title = std::move(title);
    f.evidence = std::move(evidence);
    return f;
}

// Turns a memory percentage into bytes of a fixed 16 GiB total, so the default 50 is 8 GiB used.
// The cpu value is a percentage and disk is bytes per second. The sensors keep their defaults
// unless a test sets them.
Sample sample(float cpu, double mem_pct = 50, std::uint64_t disk = 0) {
    Sample s;
    s.cpu = cpu;
    s.mem_total = 16 * GiB;
    s.mem_used = static_cast<std::uint64_t>(mem_pct / 100.0 * static_cast<double>(s.mem_total));
    s.disk = disk;
    return s;
}

// The CPU means are 3% and 50%, well to either side of the 15% at which a machine counts as busy.
// Memory is at 50% and the disk idle in both, so CPU alone makes the difference.
std::vector<Sample> quiet_samples() { return {sample(2), sample(4), sample(3)}; }
std::vector<Sample> busy_samples() { return {sample(40), sample(60), sample(50)}; }

// These must keep the exact wording that the title tests accept: the first two pass as cpu_hog and
// the third as disk_heavy. A changed word would turn expected passes into misses.
const std::string hog_tw = "tw (16 processes) was using a large share of the CPU";
const std::string saturated = "CPU was saturated by many programs at once";
const std::string heavy = "Heavy disk activity";

// Takes the scenario from the real table, so judging runs with the title tests the program itself
// uses. It returns a copy because the table ends with this call. An unknown id fails the test and
// gives an empty scenario, so the caller still has something to work with.
st::Scenario scenario(const char* id) {
    const auto table = st::scenario_table(4, false, [] { return st::MemoryFigures{}; });
    for (const auto& e : table)
        if (const auto* s = std::get_if<st::Scenario>(&e); s && s->id == id) return *s;
    ADD_FAILURE() << "no scenario " << id;
    return {};
}

TEST(SelftestExpected, TitleTestsAreExactAndCaseSensitive) {
    struct Case {
        st::ExpectedTest test;
        const char* title;
        bool want;
    };
    // A hog counts for cpu_hog when the program is tw, with or without a process count, or when
    // many programs saturated the CPU together. A spike title passes for cpu_spike and not for
    // cpu_hog. The memory test takes both the long pressure title and the short squeeze. The near
    // misses differ by one capital or one trailing space, so a looser comparison would fail here.
    const Case cases[] = {
        {st::expected_titles::cpu_hog, "tw (16 processes) was using a large share of the CPU", true},
        {st::expected_titles::cpu_hog, "tw was using a large share of the CPU", true},
        {st::expected_titles::cpu_hog, "firefox was using a large share of the CPU", false},
        {st::expected_titles::cpu_hog, "Tw was using a large share of the CPU", false},
        {st::expected_titles::cpu_hog, "CPU was saturated by many programs at once", true},
        {st::expected_titles::cpu_hog, "A short CPU spike around 10:00:00", false},
        {st::expected_titles::cpu_spike, "A short CPU spike around 10:00:00", true},
        {st::expected_titles::cpu_spike, "A short cpu spike around 10:00:00", false},
        {st::expected_titles::cpu_spike, "CPU was saturated by many programs at once", false},
        {st::expected_titles::disk_heavy, "Heavy disk activity", true},
        {st::expected_titles::disk_heavy, "Heavy disk activity ", false},
        {st::expected_titles::disk_heavy, "The disk was slow to respond", false},
        {st::expected_titles::memory, "Memory pressure, the machine was short on RAM", true},
        {st::expected_titles::memory, "A short memory squeeze around 10:00:00", true},
        {st::expected_titles::memory, "memory pressure", false},
        {st::expected_titles::memory, "Heavy disk activity", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.test(finding(c.title)), c.want) << c.title;
}

TEST(SelftestDescribeSeen, Line) {
    auto with = [](Sample s, auto f) {
        f(s);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::string want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"no samples",
         {},
         "what it saw: CPU avg 0% (max 0%), memory avg 0% (max 0%), paging peak 0 pages/s, disk "
         "peak 0 MB/s, disk busy peak n/a"},
        {"no dbusy, disk just under 96 MB/s",
         {sample(10, 40), with(sample(30, 60, 99'999'999), [](Sample& s) { s.sensors.pgo = 12; })},
         "what it saw: CPU avg 20% (max 30%), memory avg 50% (max 60%), paging peak 12 pages/s, "
         "disk peak 95 MB/s, disk busy peak n/a"},
        {"dbusy and pgo where present, NaN never a maximum",
         {with(sample(nan), [](Sample& s) { s.sensors.dbusy = 40; }),
          with(sample(20),
               [&](Sample& s) {
                   s.sensors.dbusy = nan;
                   s.sensors.pgo = nan;
               }),
          with(sample(10),
               [](Sample& s) {
                   s.sensors.dbusy = 93.6f;
                   s.sensors.pgo = 300;
               }),
          with(sample(5), [](Sample& s) { s.mem_total = 0; })},
         "what it saw: CPU avg nan% (max 20%), memory avg 38% (max 50%), paging peak 300 pages/s, "
         "disk peak 0 MB/s, disk busy peak 94%"},
    };
    for (const auto& c : cases) EXPECT_EQ(st::describe_seen(c.samples), c.want) << c.name;
}

TEST(SelftestQuietness, Thresholds) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        bool busy;
    };
    const Case cases[] = {
        {"idle", quiet_samples(), false},
        {"cpu mean exactly 15", {sample(10), sample(20)}, true},
        {"cpu mean just under 15", {sample(10), sample(19.9f)}, false},
        {"memory mean 90", {sample(1, 89), sample(1, 91)}, true},
        {"memory mean just under 90", {sample(1, 89), sample(1, 90.9)}, false},
        {"one second at 80 MiB/s", {sample(1), sample(1, 50, 80 * MiB)}, true},
        {"one byte per second less", {sample(1), sample(1, 50, 80 * MiB - 1)}, false},
        {"no memory total counts as empty",
         {[] {
             Sample s;
             return s;
         }()},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(st::machine_busy(c.samples), c.busy) << c.name;
}

TEST(SelftestJudge, Outcomes) {
    const auto quiet = quiet_samples();
    const auto busy = busy_samples();
    const std::string seen_quiet = st::describe_seen(quiet);
    const std::string seen_busy = st::describe_seen(busy);
    struct Case {
        const char* name;
        const char* scenario;
        const std::vector<Sample>& samples;
        std::vector<tw::Finding> findings;
        st::ScenarioResult want;
    };
    const Case cases[] = {
        {"expected finding first",
         "cpu_hog",
         busy,
         {finding(hog_tw), finding(heavy)},
         {"cpu_hog", hog_tw, {heavy}, true, true, st::Outcome::pass}},
        {"expected finding later, the first listed as also reported",
         "cpu_hog",
         busy,
         {finding(heavy), finding("The disk was slow to respond"), finding(saturated)},
         {"cpu_hog", saturated, {heavy, "The disk was slow to respond"}, true, false, st::Outcome::pass}},
        {"first passing finding wins",
         "cpu_hog",
         busy,
         {finding(saturated), finding(hog_tw)},
         {"cpu_hog", saturated, {hog_tw}, true, true, st::Outcome::pass}},
        {"nothing found",
         "disk_heavy",
         quiet,
         {},
         {"disk_heavy", "MISSED. tw why said: nothing", {seen_quiet}, false, false, st::Outcome::fail}},
        {"another program's hog does not count",
         "cpu_hog",
         busy,
         {finding("firefox was using a large share of the CPU"), finding(heavy)},
         {"cpu_hog",
          "MISSED. tw why said: firefox was using a large share of the CPU; Heavy disk activity",
          {seen_busy},
          false,
          false,
          st::Outcome::fail}},
        {"quiet control without findings",
         "control",
         quiet,
         {},
         {"control", "no findings, as it should be", {}, false, false, st::Outcome::pass}},
        {"busy control without findings is still a pass",
         "control",
         busy,
         {},
         {"control", "no findings, as it should be", {}, false, false, st::Outcome::pass}},
        {"findings on a quiet machine are a false alarm",
         "control",
         quiet,
         {finding(heavy, {"disk throughput averaged 90 MB/s", "most I/O: dd at 90 MB/s"}),
          finding("The disk was slow to respond", {"only 3 MB/s was moving"})},
         {"control",
          "FALSE ALARM: Heavy disk activity; The disk was slow to respond",
          {"because disk throughput averaged 90 MB/s", "because most I/O: dd at 90 MB/s",
           "because only 3 MB/s was moving", seen_quiet},
          false,
          false,
          st::Outcome::fail}},
        {"findings on a busy machine are noise",
         "control",
         busy,
         {finding(saturated, {"whole machine averaged 50% CPU"})},
         {"control",
          "NOT QUIET: CPU was saturated by many programs at once",
          {"because whole machine averaged 50% CPU", seen_busy},
          false,
          false,
          st::Outcome::noisy}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::judge(scenario(c.scenario), c.samples, c.findings), c.want) << c.name;
    }
}

st::ScenarioResult result(const char* id, st::Outcome o, std::string said, bool found = false, bool top = false,
                          std::vector<std::string> also = {}) {
    return {id, std::move(said), std::move(also), found, top, o};
}

// Runs results through the carry-over in order, as the run does.
std::vector<st::ScenarioResult> carried(std::vector<st::ScenarioResult> rs, bool& not_quiet) {
    // The flag lives across the whole loop: a noisy control sets it and the results after it are
    // changed by it, so the order of the list matters. Clearing it here keeps the caller's old
    // value out. The list is a copy, so the constant tables of the tests can be passed in.
    not_quiet = false;
    for (auto& r : rs) st::carry_over(r, not_quiet);
    return rs;
}

const char* const closing =
    "\nCan't be caused from software, so only covered by synthetic tests, not real ones:\n"
    "  heat/thermal throttling, battery and power-mode limits, GPU load or throttling, a slow or "
    "failing disk, machine stalls.\n";

// This has to be a std::string: the expected reports start with it, and adding the literals and
// the closing pointer to one another works only with a string on the left.
const std::string header = "\nSCENARIO          RANK    WHAT `tw why` SAID\n";

TEST(SelftestReport, CleanRun) {
    bool not_quiet = false;
    const auto rs =
        carried({result("control", st::Outcome::pass, "no findings, as it should be"),
                 result("cpu_hog", st::Outcome::pass, hog_tw, true, true, {"Heavy disk activity"}),
                 result("cpu_spike", st::Outcome::pass, "A short CPU spike around 10:00:22", true, false, {saturated}),
                 result("disk_heavy", st::Outcome::pass, heavy, true, true)},
                not_quiet);
    const std::vector<st::NotRun> nr = {{"memory", st::memory_skip_reason}};
    EXPECT_FALSE(not_quiet);
    EXPECT_EQ(st::report(rs, nr, not_quiet),
              header +
                  "control     PASS  -       no findings, as it should be\n"
                  "cpu_hog     PASS  1st     tw (16 processes) was using a large share of the CPU\n"
                  "                         also reported: Heavy disk activity\n"
                  "cpu_spike   PASS  later   A short CPU spike around 10:00:22\n"
                  "                         also reported: CPU was saturated by many programs at once\n"
                  "disk_heavy  PASS  1st     Heavy disk activity\n"
                  "\nDetected 3 of 3 induced slowdowns (2 as the top explanation). False alarms on a "
                  "quiet machine: 0.\n"
                  "\nNot run:\n"
                  "  memory: skipped by default: it uses all free memory plus 1 GB for 15 s, so the "
                  "machine can lag or freeze briefly. Save your work, then add --memory to run it\n" +
                  closing);
    EXPECT_EQ(st::failed(rs), 0u);
}

TEST(SelftestReport, NoisyControlCarriesOver) {
    bool not_quiet = false;
    const auto rs = carried({result("control", st::Outcome::noisy, "NOT QUIET: " + saturated, false, false,
                                    {"because whole machine averaged 50% CPU"}),
                             result("cpu_hog", st::Outcome::pass, hog_tw, true, true),
                             result("cpu_spike", st::Outcome::fail, "MISSED. tw why said: nothing"),
                             result("disk_heavy", st::Outcome::fail, "storage error: disk I/O error")},
                            not_quiet);
    EXPECT_TRUE(not_quiet);
    EXPECT_EQ(rs[1].outcome, st::Outcome::pass);
    EXPECT_EQ(rs[2].outcome, st::Outcome::noisy);
    EXPECT_EQ(rs[2].said, "MISSED. tw why said: nothing (not judged: the machine wasn't quiet)");
    EXPECT_EQ(rs[3].said, "storage error: disk I/O error (not judged: the machine wasn't quiet)");
    EXPECT_EQ(st::report(rs, {}, not_quiet),
              header +
                  "control     NOISY -       NOT QUIET: CPU was saturated by many programs at once\n"
                  "                         also reported: because whole machine averaged 50% CPU\n"
                  "cpu_hog     PASS  1st     tw (16 processes) was using a large share of the CPU\n"
                  "cpu_spike   NOISY -       MISSED. tw why said: nothing (not judged: the machine "
                  "wasn't quiet)\n"
                  "disk_heavy  NOISY -       storage error: disk I/O error (not judged: the machine "
                  "wasn't quiet)\n"
                  "\nDetected 1 of 1 induced slowdowns (1 as the top explanation). False alarms on a "
                  "quiet machine: 0.\n"
                  "The machine was not quiet (something was really using it during the control run), so "
                  "2 scenario(s) could not be judged. Close other programs and run again for a clean "
                  "result.\n" +
                  closing);
    EXPECT_EQ(st::failed(rs), 0u);
}

TEST(SelftestReport, CountsAndFailures) {
    struct Case {
        const char* name;
        std::vector<st::ScenarioResult> results;
        std::string counts;
        std::size_t failed;
    };
    const Case cases[] = {
        {"nothing ran",
         {},
         "Detected 0 of 0 induced slowdowns (0 as the top explanation). False alarms on a quiet "
         "machine: 0.",
         0},
        {"false alarm on a quiet control",
         {result("control", st::Outcome::fail, "FALSE ALARM: " + heavy),
          result("cpu_hog", st::Outcome::pass, hog_tw, true, true),
          result("disk_heavy", st::Outcome::pass, heavy, true, false)},
         "Detected 2 of 2 induced slowdowns (1 as the top explanation). False alarms on a quiet "
         "machine: 1.",
         1},
        {"without the control a failure stays a failure",
         {result("cpu_spike", st::Outcome::fail, "MISSED. tw why said: nothing"),
          result("disk_heavy", st::Outcome::fail, "MISSED. tw why said: nothing")},
         "Detected 0 of 2 induced slowdowns (0 as the top explanation). False alarms on a quiet "
         "machine: 0.",
         2},
    };
    for (const auto& c : cases) {
        bool not_quiet = false;
        const auto rs = carried(c.results, not_quiet);
        const auto text = st::report(rs, {}, not_quiet);
        EXPECT_NE(text.find("\n" + c.counts + "\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("was not quiet"), std::string::npos) << c.name;
        EXPECT_EQ(st::failed(rs), c.failed) << c.name;
    }
}

TEST(SelftestReport, ProgressWordsAndOpening) {
    EXPECT_EQ(st::progress_word(st::Outcome::pass), "pass");
    EXPECT_EQ(st::progress_word(st::Outcome::fail), "FAIL");
    EXPECT_EQ(st::progress_word(st::Outcome::noisy), "noisy");
    const std::string plain = "tarnwick selftest: causing real slowdowns and checking that `tw why` names them.\n"
                              "The machine will be busy for a few minutes. Close heavy programs first for a cleaner "
                              "result.\n";
    EXPECT_EQ(st::opening(false), plain + "\n");
    EXPECT_EQ(st::opening(true), plain +
                                     "Note: a recorder is running, so its history will contain these test loads. They "
                                     "will show up in\n"
                                     "`tw why` for this time. Run `tw stop` first (and `tw start` after) to keep your "
                                     "history clean.\n\n");
}

TEST(SelftestTable, ScenariosInOrder) {
    bool asked = false;
    const auto t = st::scenario_table(0, false, [&] {
        asked = true;
        return st::MemoryFigures{};
    });
    EXPECT_FALSE(asked) << "memory is only measured for --memory";
    ASSERT_EQ(t.size(), 5u);
    struct Want {
        const char* id;
        const char* description;
        std::uint64_t lead_in, load, tail;
        std::vector<st::WorkerGroup> workers;
    };
    const Want want[] = {
        {"control", "nothing: 25 s of an idle machine", 25, 0, 0, {}},
        {"cpu_hog", "2 programs spinning for 20 s", 5, 20, 3, {{st::WorkerKind::cpu, 2, 0}}},
        {"cpu_spike", "all cores busy for 7 s inside a quiet 35 s", 20, 7, 8, {{st::WorkerKind::cpu, 2, 0}}},
        {"disk_heavy", "sustained forced disk writes for 15 s", 3, 15, 2, {{st::WorkerKind::disk, 1, 0}}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const auto* s = std::get_if<st::Scenario>(&t[i]);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->id, want[i].id);
        EXPECT_EQ(s->description, want[i].description);
        EXPECT_EQ(s->lead_in, want[i].lead_in) << s->id;
        EXPECT_EQ(s->load, want[i].load) << s->id;
        EXPECT_EQ(s->tail, want[i].tail) << s->id;
        EXPECT_EQ(s->workers, want[i].workers) << s->id;
        EXPECT_EQ(s->expected == nullptr, i == 0) << s->id;
    }
    EXPECT_EQ(std::get<st::NotRun>(t[4]), (st::NotRun{"memory", st::memory_skip_reason}));
    const auto t16 = st::scenario_table(16, false, [] { return st::MemoryFigures{}; });
    EXPECT_EQ(std::get<st::Scenario>(t16[1]).description, "16 programs spinning for 20 s");
    EXPECT_EQ(std::get<st::Scenario>(t16[2]).workers[0].count, 16u);
}

TEST(SelftestMemorySizing, CapAndSwapGuard) {
    const std::string cap = "more than the 10 GB safety cap";
    const std::string swap = "there isn't at least 3 GB of free swap/pagefile to absorb it safely";
    struct Case {
        const char* name;
        st::MemoryFigures m;
        std::uint64_t mb;    // 0: not run
        std::string detail;  // description, or the not-run reason
    };
    const Case cases[] = {
        {"need exactly 10 GiB passes",
         {32 * GiB, 9 * GiB, 8 * GiB, 0},
         10240,
         "11 GB held for 15 s, 1 GB more than is free, so the OS must page"},
        {"one byte more is refused", {32 * GiB, 9 * GiB + 1, 8 * GiB, 0}, 0, "it would need 10 GB, " + cap},
        {"a lot more names the need", {64 * GiB, 40 * GiB, 8 * GiB, 0}, 0, "it would need 41 GB, " + cap},
        {"exactly 3 GiB of free swap passes",
         {16 * GiB, 4 * GiB, 5 * GiB, 2 * GiB},
         5120,
         "6 GB held for 15 s, 1 GB more than is free, so the OS must page"},
        {"one byte less is refused", {16 * GiB, 4 * GiB, 5 * GiB, 2 * GiB + 1}, 0, swap},
        {"no swap at all", {24 * GiB, 2 * GiB, 0, 0}, 0, swap},
        {"swap used above its total", {16 * GiB, 2 * GiB, 4 * GiB, 5 * GiB}, 0, swap},
        {"6.5 GiB gives 6656 MB",
         {16 * GiB, 5 * GiB + GiB / 2, 8 * GiB, GiB},
         6656,
         "7 GB held for 15 s, 1 GB more than is free, so the OS must page"},
        {"available above total counts as nothing free",
         {4 * GiB, 5 * GiB, 4 * GiB, 0},
         1024,
         "2 GB held for 15 s, 1 GB more than is free, so the OS must page"},
    };
    for (const auto& c : cases) {
        const auto table = st::scenario_table(4, true, [&] { return c.m; });
        const auto& e = table[4];
        if (c.mb == 0) {
            ASSERT_TRUE(std::holds_alternative<st::NotRun>(e)) << c.name;
            EXPECT_EQ(std::get<st::NotRun>(e), (st::NotRun{"memory", c.detail})) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<st::Scenario>(e)) << c.name;
        const auto& s = std::get<st::Scenario>(e);
        EXPECT_EQ(s.id, "memory");
        EXPECT_EQ(s.description, c.detail) << c.name;
        EXPECT_EQ(s.workers, (std::vector<st::WorkerGroup>{{st::WorkerKind::mem, 1, c.mb}})) << c.name;
        EXPECT_EQ(s.lead_in, 2u);
        EXPECT_EQ(s.load, 15u);
        EXPECT_EQ(s.tail, 3u);
        EXPECT_TRUE(s.expected(finding("Memory pressure, the machine was short on RAM")));
    }
}

using tw::test::TempDir;

void write_file(const fs::path& p, std::size_t bytes) { std::ofstream(p, std::ios::binary) << std::string(bytes, 'x'); }

using SysTime = std::chrono::system_clock::time_point;

void set_mtime(const fs::path& p, SysTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const struct timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(SelftestCleanup, ScratchNames) {
    struct Case {
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"tw-selftest-123.tmp", true},   {"tw-selftest-0.tmp", true},    {"tw-selftest-.tmp", false},
        {"tw-selftest-12a.tmp", false},  {"tw-selftest-123.TMP", false}, {"tw-selftest-123.tmp~", false},
        {"xtw-selftest-123.tmp", false}, {"tw-selftest--1.tmp", false},  {"tw-selftest-1 .tmp", false},
        {"tw-selftest-١٢.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(st::is_scratch_name(c.name), c.want) << c.name;
}

TEST(SelftestCleanup, OldScratchFilesOnly) {
    TempDir d;
    const SysTime now = std::chrono::system_clock::now();
    const auto minutes = [&](int m) { return now - std::chrono::minutes(m); };
    struct Entry {
        const char* name;
        std::size_t bytes;
        SysTime written;
        bool deleted;
    };
    const Entry entries[] = {
        {"tw-selftest-123.tmp", 300'000, minutes(11), true},
        {"tw-selftest-77.tmp", 200'000, now - std::chrono::seconds(600), true},
        {"tw-selftest-.tmp", 1000, minutes(11), false},
        {"tw-selftest-12a.tmp", 1000, minutes(11), false},
        {"tw-selftest-123.TMP", 1000, minutes(11), false},
        {"tw-selftest-124.tmp", 1000, minutes(5), false},
        {"tw-selftest-125.tmp", 1000, now - std::chrono::seconds(599), false},
        {"tw-selftest-126.tmp", 1000, now + std::chrono::minutes(30), false},
    };
    for (const auto& e : entries) {
        write_file(d.path() / e.name, e.bytes);
        set_mtime(d.path() / e.name, e.written);
    }
    fs::create_directory(d.path() / "tw-selftest-456.tmp");
    set_mtime(d.path() / "tw-selftest-456.tmp", minutes(11));
    // A link with the pattern's name stays, and so does what it points to.
    write_file(d.path() / "target", 5000);
    set_mtime(d.path() / "target", minutes(60));
    fs::create_symlink(d.path() / "target", d.path() / "tw-selftest-999.tmp");
    set_mtime(d.path() / "tw-selftest-999.tmp", minutes(60));

    const std::uint64_t freed = st::clean_leftovers(d.path(), [&] { return now; });
    EXPECT_EQ(freed, 500'000u);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(d.path() / e.name), !e.deleted) << e.name;
    EXPECT_TRUE(fs::is_directory(d.path() / "tw-selftest-456.tmp"));
    EXPECT_TRUE(fs::is_symlink(d.path() / "tw-selftest-999.tmp"));
    EXPECT_TRUE(fs::exists(d.path() / "target"));
    EXPECT_EQ(st::cleanup_message(freed), "Cleaned up 0 MB of scratch files left by earlier selftest runs.\n");
}

TEST(SelftestCleanup, Messages) {
    TempDir d;
    const SysTime now = std::chrono::system_clock::now();
    for (const char* n : {"tw-selftest-1.tmp", "tw-selftest-2.tmp"}) {
        write_file(d.path() / n, 0);
        set_mtime(d.path() / n, now - std::chrono::hours(2));
    }
    EXPECT_EQ(st::clean_leftovers(d.path(), [&] { return now; }), 0u);
    EXPECT_FALSE(fs::exists(d.path() / "tw-selftest-1.tmp")) << "empty files go too, silently";
    EXPECT_EQ(st::cleanup_message(0), std::nullopt);
    EXPECT_EQ(st::cleanup_message(3 * MiB - 1), "Cleaned up 2 MB of scratch files left by earlier selftest runs.\n");
    EXPECT_EQ(st::clean_leftovers(d.path() / "missing", [&] { return now; }), 0u);
}

TEST(SelftestMemoryFigures, ReadsMeminfo) {
    TempDir d;
    fs::create_directories(d.path() / "proc");
    std::ofstream(d.path() / "proc/meminfo") << "MemTotal:       24680780 kB\n"
                                                "MemFree:        24474224 kB\n"
                                                "MemAvailable:   24389256 kB\n"
                                                "SwapCached:            0 kB\n"
                                                "SwapTotal:       4194300 kB\n"
                                                "SwapFree:        3145724 kB\n";
    const auto m = st::read_memory_figures(d.path());
    EXPECT_EQ(m.total, 24680780ULL * 1024);
    EXPECT_EQ(m.available, 24389256ULL * 1024);
    EXPECT_EQ(m.swap_total, 4194300ULL * 1024);
    EXPECT_EQ(m.swap_used, (4194300ULL - 3145724ULL) * 1024);
    const auto none = st::read_memory_figures(d.path() / "nowhere");
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(none.swap_total, 0u);
}

}  // namespace
