// `tw top`: the table's order and columns over prepared samples, and the command on this machine.

#include <chrono>
#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "top.h"

namespace {

using tw::ProcSample;
using tw::Sample;
using tw::cli::top_keep;
using tw::cli::top_order;
using tw::cli::top_text;
using tw::test::run_tw;
using tw::test::Sandbox;

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

Sample machine() {
    Sample s;
    s.ts = 1'700'000'000;
    s.cpu = 37.6f;
    s.mem_used = 8 * GiB;
    s.mem_total = 16 * GiB;
    s.swap_used = 0;
    s.mhz = 2400;
    s.disk = 1'500'000;
    s.procs = {
        {"firefox", 14, 20.0f, 2048, 2 * GiB},
        {"bash", 2, 0.5f, 0, 5 * MiB},
        {"code", 1, 20.0f, 0, 3 * GiB},
        {"a-program-with-a-name-of-forty-chars.bin", 3, 1.25f, 0, 1000},
    };
    return s;
}

const std::string summary = "CPU 38%   memory 8.0 GB / 16.0 GB   swap 0 KB   clock 2400 MHz   disk 1 MB/s\n";
const std::string header = "\nPROGRAM                              CPU%     MEMORY     DISK/s\n";
const std::string code_row = "code                                20.0%     3.0 GB       0 KB\n";
const std::string firefox_row = "firefox (14)                        20.0%     2.0 GB       2 KB\n";
const std::string long_row = "a-program-with-a-name-of-forty-cha   1.2%       1 KB       0 KB\n";
const std::string bash_row = "bash (2)                             0.5%       5 MB       0 KB\n";

tw::test::RunOptions env_options(tw::test::EnvChanges env) {
    tw::test::RunOptions o;
    o.env = std::move(env);
    return o;
}

TEST(TopText, WholeScreenWithTiesCountsAndLongNames) {
    // No sensor reading: no sensor line, but the empty line before the header stays. Equal CPU
    // puts the bigger memory first; 1.25 shows as 1.2 (an exact half goes to the even digit); a
    // 40-character name keeps its first 34 characters and loses its count.
    EXPECT_EQ(top_text(machine(), 10), summary + header + code_row + firefox_row + long_row + bash_row);
}

TEST(TopText, RowCountLimitsTheTable) {
    struct Case {
        std::size_t rows;
        std::string table;
    };
    const Case cases[] = {
        {0, ""},
        {1, code_row},
        {3, code_row + firefox_row + long_row},
        {4, code_row + firefox_row + long_row + bash_row},
        {std::numeric_limits<std::size_t>::max(), code_row + firefox_row + long_row + bash_row},
    };
    for (const auto& c : cases) EXPECT_EQ(top_text(machine(), c.rows), summary + header + c.table) << c.rows;
}

TEST(TopText, SensorLineHoldsOnlyTheAvailableReadings) {
    Sample s = machine();
    s.procs.clear();
    s.sensors.ac = true;
    s.sensors.batt = 80;
    s.sensors.temp = 61.4f;
    s.sensors.dq = 0.126f;
    EXPECT_EQ(top_text(s, 10), summary +
                                   "Battery / power: 80%, plugged in   Temperature: 61 C (hottest system sensor)"
                                   "   Disk queue: 0.13 requests waiting\n" +
                                   header);
}

TEST(TopText, NamesArePaddedAndCutByColumns) {
    Sample s = machine();
    // 日本 takes four of the 34 columns. 36 two-byte letters: cut to 34 columns (68 bytes), not 34 bytes.
    std::string long_name;
    for (int i = 0; i < 36; ++i) long_name += "\xc3\xa9";
    s.procs = {{"\xe6\x97\xa5\xe6\x9c\xac", 1, 2.0f, 0, 1024}, {long_name, 1, 1.0f, 0, 1024}};
    std::string cut;
    for (int i = 0; i < 34; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(top_text(s, 10), summary + header + "\xe6\x97\xa5\xe6\x9c\xac" + std::string(30, ' ') +
                                   "   2.0%       1 KB       0 KB\n" + cut + "   1.0%       1 KB       0 KB\n");
}

TEST(TopOrder, CpuThenMemoryDescendingAndStableOnFullTies) {
    const std::vector<ProcSample> procs = {
        {"low", 1, 1.0f, 0, 10},  {"tie-a", 1, 5.0f, 0, 7},    {"big", 1, 9.0f, 0, 1},
        {"tie-b", 1, 5.0f, 0, 7}, {"tie-more", 1, 5.0f, 0, 8}, {"zero", 1, 0.0f, 0, 99},
    };
    std::vector<std::string> names;
    for (const auto& p : top_order(procs)) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"big", "tie-more", "tie-a", "tie-b", "low", "zero"}));
}

TEST(TopKeep, ThreeTimesTheRowsWithoutOverflow) {
    constexpr auto most = std::numeric_limits<std::size_t>::max();
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 3}, {1, 3}, {3, 9}, {10, 30}, {most / 3, most / 3 * 3}, {most / 3 + 1, most}, {most, most},
    };
    for (const auto& [rows, keep] : cases) EXPECT_EQ(top_keep(rows), keep) << rows;
}

// Lines of the table below the header.
std::vector<std::string> table_rows(const std::string& out) {
    std::vector<std::string> rows;
    const auto h = out.find("PROGRAM ");
    if (h == std::string::npos) return rows;
    std::size_t pos = out.find('\n', h);
    while (pos != std::string::npos && pos + 1 < out.size()) {
        const auto end = out.find('\n', pos + 1);
        const std::string line = out.substr(pos + 1, end - pos - 1);
        if (line.empty()) break;
        rows.push_back(line);
        pos = end;
    }
    return rows;
}

TEST(TopCommand, ListsProgramsOfThisMachine) {
    Sandbox sb;
    const auto r = run_tw(sb, {"top"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("CPU ", 0), 0U) << r.out;
    EXPECT_EQ(r.out.find("Ctrl+C to quit"), std::string::npos);
    const auto rows = table_rows(r.out);
    ASSERT_GE(rows.size(), 1U) << r.out;
    EXPECT_LE(rows.size(), 10U);
    for (const auto& row : rows) EXPECT_NE(row.find("% "), std::string::npos) << row;

    const auto none = run_tw(sb, {"top", "-n", "0"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_NE(none.out.find("PROGRAM "), std::string::npos);
    EXPECT_TRUE(table_rows(none.out).empty()) << none.out;

    const auto huge = run_tw(sb, {"top", "-n", "18446744073709551615"});
    ASSERT_EQ(huge.exit_code, 0) << huge.err;
    EXPECT_GE(table_rows(huge.out).size(), 1U) << huge.out;
}

TEST(TopCommand, CtrlCDuringTheFirstSecondStillPrintsTheScreen) {
    Sandbox sb;
    auto child = tw::test::Child::spawn(tw::test::tw_exe(), {"top"}, env_options(sb.env()));
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    child->signal(SIGINT);
    const auto r = child->wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PROGRAM "), std::string::npos) << r.out;
}

// Whether the process has a handler for the signal (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
    const std::string status = tw::test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const auto mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1U;
}

// Only --watch may cut the second short: a single screen still measures a whole second, so
// Ctrl+C right at the start ends the command no sooner than a second after it began.
TEST(TopCommand, WithoutWatchCtrlCDoesNotCutTheSecondShort) {
    Sandbox sb;
    const auto began = std::chrono::steady_clock::now();
    auto child = tw::test::Child::spawn(tw::test::tw_exe(), {"top", "-n", "0"}, env_options(sb.env()));
    ASSERT_TRUE(child) << child.error();
    for (int i = 0; i < 500 && !catches(child->pid(), SIGINT); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(catches(child->pid(), SIGINT));
    child->signal(SIGINT);
    const auto r = child->wait();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PROGRAM "), std::string::npos) << r.out;
    EXPECT_GE(took, std::chrono::seconds(1)) << "the wait began after this test started the command";
}

TEST(TopCommand, WatchStopsWithinASecondOfTheSignal) {
    for (const int sig : {SIGINT, SIGTERM}) {
        Sandbox sb;
        auto child = tw::test::Child::spawn(tw::test::tw_exe(), {"top", "--watch", "-n", "3"}, env_options(sb.env()));
        ASSERT_TRUE(child) << child.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const auto sent = std::chrono::steady_clock::now();
        child->signal(sig);
        const auto r = child->wait();
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(r.exit_code, 0) << sig << r.err;
        EXPECT_LT(took, std::chrono::seconds(1)) << sig;
        // Screens are separated by the clear sequence; the last one has no "Ctrl+C to quit".
        EXPECT_NE(r.out.find("\x1b[2J\x1b[H"), std::string::npos);
        EXPECT_NE(r.out.find("\nCtrl+C to quit\n"), std::string::npos);
        const auto last = r.out.rfind("\x1b[2J\x1b[H");
        ASSERT_NE(last, std::string::npos);
        const std::string screen = r.out.substr(last);
        EXPECT_EQ(screen.find("Ctrl+C to quit"), std::string::npos) << screen;
        EXPECT_LE(table_rows(screen).size(), 3U);
    }
}

}  // namespace
