// The reading commands need no write: they answer on a full disk, from a database they may only
// read, and while another connection holds the write lock; and they make no database that is not
// there.

#include "e2e.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tw/db.h"
#include "tw/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::RunResult;
using tw::test::Sandbox;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Ten minutes of samples up to now, one with a busy program, and one judged answer.
void record_some(const fs::path& db) {
    auto conn = tw::db::open(db);
    ASSERT_TRUE(conn) << conn.error();
    std::vector<tw::Sample> batch;
    const std::int64_t now = unix_now();
    for (std::int64_t t = now - 600; t <= now; t += 5) {
        tw::Sample s;
        s.ts = t;
        s.cpu = 90;
        s.mem_total = 8ULL << 30;
        s.mem_used = 2ULL << 30;
        s.mhz = 2400;
        s.procs = {{"busyprog", 1, 85.0f, 0, 64ULL << 20}};
        batch.push_back(s);
    }
    ASSERT_TRUE(tw::db::insert_samples(*conn, batch));
    const std::vector<std::string> titles = {"busyprog is using most of the CPU"};
    ASSERT_TRUE(tw::db::log_why(*conn, now - 60, now - 300, now - 60, titles));
    ASSERT_TRUE(tw::db::set_last_verdict(*conn, "right", std::nullopt));
}

struct Reading {
    std::vector<std::string> args;  // after --db <db>
    const char* shows;              // a line every answer holds
};

const Reading readings[] = {
    {{"status"}, "\nSamples:  "},
    {{"why"}, "Most likely causes:"},
    {{"blame"}, "Who used the most CPU overall:\n  busyprog "},
    {{"feedback", "--summary"}, "Explanations given: "},
    {{"feedback", "--export"}, "\"verdict\": \"right\""},
};

void expect_answered(const RunResult& r, const Reading& reading) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(reading.shows), std::string::npos) << r.out;
}

TEST(Reading, WhileAnotherConnectionHoldsTheWriteLock) {
    Sandbox sb;
    const fs::path db = sb.db();
    record_some(db);
    auto holder = tw::db::open(db);
    ASSERT_TRUE(holder);
    auto tx = tw::sqlite::Transaction::begin(*holder, tw::sqlite::Transaction::Kind::immediate);
    ASSERT_TRUE(tx);
    for (const auto& reading : readings) {
        SCOPED_TRACE(reading.args.front());
        std::vector<std::string> args = {"--db", db.string()};
        args.insert(args.end(), reading.args.begin(), reading.args.end());
        const auto began = std::chrono::steady_clock::now();
        const auto r = tw::test::run_tw(sb, args);
        const auto took = std::chrono::steady_clock::now() - began;
        expect_answered(r, reading);
        // `why` logs its answer, and that write alone waits for the lock, then is given up.
        if (reading.args.front() != "why") {
            EXPECT_LT(took, 4s) << "answered without waiting for the lock";
        }
        std::printf("%s with the write lock held: %lld ms\n", reading.args.front().c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

// Another user who may read the file, or its owner after making it read-only: answers, and the
// file is left exactly as it was.
TEST(Reading, FromADatabaseThatMayOnlyBeRead) {
    Sandbox sb;
    const fs::path dir = sb.root() / "shared";
    fs::create_directories(dir);
    const fs::path db = dir / "tw.db";
    record_some(db);
    ASSERT_FALSE(fs::exists(db.string() + "-wal")) << "closed cleanly";
    const std::string before = tw::test::read_file(db);

    std::vector<std::string> prefix;
    fs::path exe = tw::test::tw_exe();
    if (::geteuid() == 0) {
        // Root may write anything: the reader is another user, who owns the folder (so SQLite may
        // make its shared-memory file there) but not the database, readable to all.
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to read as another user";
        fs::permissions(sb.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        fs::permissions(
            db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        exe = sb.root() / "tw";
        fs::copy_file(tw::test::tw_exe(), exe);
        fs::permissions(exe, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", exe.string()};
        exe = "/usr/bin/setpriv";
    } else {
        fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    for (const auto& reading : readings) {
        SCOPED_TRACE(reading.args.front());
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"--db", db.string()});
        args.insert(args.end(), reading.args.begin(), reading.args.end());
        expect_answered(tw::test::run_tw(sb, exe, args), reading);
    }
    EXPECT_EQ(tw::test::read_file(db), before);
}

// A small disk of its own, filled while the recorder records on it: in a mount namespace of this
// test's own, so nothing outside sees the disk.
TEST(Reading, OnAFullDisk) {
    Sandbox sb;
    // The recording the readers find, copied onto the small disk before the recorder starts.
    const fs::path seed = sb.root() / "seed.db";
    record_some(seed);
    const fs::path disk = sb.root() / "disk";
    const fs::path db = disk / "tw.db";
    const std::string tw = tw::test::tw_exe().string();
    std::string script =
        fmt::format("set -u\n"
                    "cp '{4}' '{2}'\n"
                    "'{1}' --db '{2}' run >'{3}/run.out' 2>&1 &\n"
                    "recorder=$!\n"
                    "i=0; while [ ! -s '{0}/tw.pid' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "sleep 1.5\n"
                    "dd if=/dev/zero of='{0}/fill' bs=4k 2>/dev/null\n"
                    "sleep 1.5\n"
                    "df -k '{0}' | tail -1 | awk '{{print \"free:\", $4}}'\n",
                    disk.string(), tw, db.string(), sb.root().string(), seed.string());
    for (const auto& reading : readings) {
        std::string args;
        for (const auto& a : reading.args) args += " " + a;
        script += fmt::format("echo '=={0}'; '{1}' --db '{2}'{0} 2>&1; echo \"rc=$?\"\n", args, tw, db.string());
    }
    script += "kill -INT $recorder; wait $recorder\n";

    const auto ran = tw::test::run_on_small_disk(sb, disk, "4m", script);
    if (!ran) GTEST_SKIP() << "no mount namespace to be had here";
    const auto& r = *ran;
    EXPECT_NE(r.out.find("free: 0\n"), std::string::npos) << r.out;
    for (const auto& reading : readings) {
        std::string args;
        for (const auto& a : reading.args) args += " " + a;
        const auto begin = r.out.find(fmt::format("=={}\n", args));
        ASSERT_NE(begin, std::string::npos) << r.out;
        const auto end = r.out.find("rc=", begin);
        ASSERT_NE(end, std::string::npos) << r.out;
        const std::string section = r.out.substr(begin, end - begin);
        EXPECT_EQ(r.out.substr(end, 5), "rc=0\n") << section;
        EXPECT_NE(section.find(reading.shows), std::string::npos) << section;
    }
    // The recorder itself was told, kept going, and stopped cleanly.
    const std::string run = tw::test::read_file(sb.root() / "run.out");
    EXPECT_NE(run.find("tw: write failed: database or disk is full"), std::string::npos) << run;
    EXPECT_NE(run.find("Stopped after "), std::string::npos) << run;
}

}  // namespace

// A mistyped --db: every reading command says there is no database there, as `status` does, and
// makes neither the folder nor the file.
TEST(Reading, AMissingDatabaseIsSaidAndNothingIsMade) {
    Sandbox sb;
    const fs::path folder = sb.root() / "new folder";
    const fs::path db = folder / "x.db";
    const std::string none = "Database: " + db.string() + "\nNo database yet. Start the recorder with `tw run`.\n";
    struct Case {
        std::vector<std::string> args;  // after --db <db>
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"status"}, 0, none, ""},
        {{"why", "now"}, 0, none, ""},
        {{"why", "10m ago", "--span", "2m"}, 0, none, ""},
        {{"blame"}, 0, none, ""},
        {{"feedback"}, 0, none, ""},
        {{"feedback", "--summary"}, 0, none, ""},
        // The export stays JSON: no answers, and the words on the other stream.
        {{"feedback", "--export"}, 0, "[]\n", none},
        {{"feedback", "right"}, 1, none, "tw: there's no `tw why` answer to judge yet. Run `tw why` first.\n"},
        {{"feedback", "maybe"}, 1, "", "tw: 'maybe' isn't right, partly or wrong\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--db", db.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto r = tw::test::run_tw(sb, args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(folder));
    }

    // One that exists gets its answer logged.
    record_some(db);
    const auto r = tw::test::run_tw(sb, {"--db", db.string(), "why", "now"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto conn = tw::db::open(db);
    ASSERT_TRUE(conn);
    const auto rows = tw::db::why_log_rows(*conn);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2U) << "the one recorded before, and this answer";
}
