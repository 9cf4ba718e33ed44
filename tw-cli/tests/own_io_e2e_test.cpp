// Every program is charged with its own reads and writes only: real writers, started the ways
// scripts start them, beside the built `tw` recording every second. The kernel adds whatever a
// reaped child transferred to its parent's counters; none of that may show as the parent's.

#include "e2e.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw/db.h"
#include "tw/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::Sandbox;

constexpr double mb = 1 << 20;
// What a launcher may be charged with: the few pages a shell reads itself.
constexpr double launcher_allowance = 4 * mb;

std::optional<std::uint64_t> thread_write_bytes() {
    const std::string io = tw::test::read_file("/proc/thread-self/io");
    const auto at = io.find("\nwrite_bytes: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(io.substr(at + 14));
}

// Whether the kernel counts what is written into `dir` (it does not on tmpfs).
bool disk_counts_writes(const fs::path& dir) {
    const auto before = thread_write_bytes();
    const fs::path probe = dir / "probe";
    {
        tw::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const std::string block(1 << 20, 'x');
        if (!fd.valid() || ::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            return false;
        }
        ::fsync(fd.get());
    }
    fs::remove(probe);
    const auto after = thread_write_bytes();
    return before && after && *after >= *before + (1 << 20);
}

// A copy of a program under a name of our own, so that nothing else on the machine shows under it.
fs::path named_copy(const fs::path& dir, const fs::path& program, const std::string& name) {
    const fs::path to = dir / name;
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
}

std::optional<fs::path> installed(const std::string& name) {
    const char* path = std::getenv("PATH");
    return tw::process::find_program(name, path ? path : "/usr/bin:/bin");
}

// `tw run` on the sandbox's database, at its default second; stopped with Ctrl+C.
class Recording {
public:
    explicit Recording(const Sandbox& sb) : guard_(sb.db()), db_(sb.db()) {
        tw::test::RunOptions o;
        o.env = sb.env();
        o.timeout = 10min;
        auto c = tw::test::Child::spawn(tw::test::tw_exe(), {"--db", db_.string(), "run"}, o);
        if (!c) {
            ADD_FAILURE() << c.error();
            return;
        }
        child_.emplace(std::move(*c));
        // The recorder's first refresh lies behind us once two samples are stored.
        for (int i = 0; i < 100 && !(fs::exists(db_) && samples() >= 2); ++i) std::this_thread::sleep_for(100ms);
    }

    std::int64_t samples() const {
        auto conn = tw::db::open(db_);
        if (!conn) return 0;
        auto st = conn->prepare("SELECT COUNT(*) FROM samples");
        return st && st->step().value_or(false) ? st->column_int(0).value_or(0) : 0;
    }

    void stop() {
        if (!child_) return;
        std::this_thread::sleep_for(2500ms);  // the last writes are in a sample
        child_->signal(SIGINT);
        const auto r = child_->wait();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        child_.reset();
    }

    // The bytes a program was charged with in the recording: each sample's rate times the
    // seconds since the sample before; 0 for one never among the busiest.
    double charged(const std::string& name) const {
        auto conn = tw::db::open(db_);
        EXPECT_TRUE(conn) << conn.error();
        if (!conn) return 0;
        auto st = conn->prepare(
            "SELECT COALESCE(SUM(disk * (ts - (SELECT MAX(s.ts) FROM samples s WHERE s.ts < procs.ts))), 0) "
            "FROM procs WHERE name = ?");
        if (!st || !st->bind(1, name).step().value_or(false)) return 0;
        return static_cast<double>(st->column_int(0).value_or(0)) * 1024;
    }

private:
    tw::test::RecordersGuard guard_;
    fs::path db_;
    std::optional<tw::test::Child> child_;
};

// 200 MB into "$F": at once, or in 20 steps over about 3 s through a pipe that dd waits on.
constexpr const char* at_once = "\"$W\" if=/dev/zero of=\"$F\" bs=1M count=200 conv=fsync status=none";
constexpr const char* paced = "for i in $(seq 20); do head -c 10485760 /dev/zero; sleep 0.15; done | "
                              "\"$W\" of=\"$F\" bs=1M iflag=fullblock conv=fsync status=none";

// A sandbox with a folder for the programs and what they write, on a disk that counts writes.
class OwnIo : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        if (!disk_counts_writes(dir)) GTEST_SKIP() << "the temporary folder's file system does not count written bytes";
    }

    Sandbox sb;
    const fs::path dir = sb.root() / "work";
};

TEST_F(OwnIo, AChildsWritesNeverLandOnItsLauncher) {
    const auto dd = installed("dd");
    const auto sleep = installed("sleep");
    ASSERT_TRUE(dd && sleep);
    const auto fio = installed("fio");

    struct Case {
        std::string what;
        std::string script;  // run by the launcher; the writer is "$W", its file "$F"
        bool seen;           // the writer runs long enough to be sampled while it writes
        bool needs_fio = false;
    };
    const std::string linger = "; sleep 3; :";  // the launcher is sampled after it reaped
    const std::vector<Case> cases = {
        {"a direct writer shorter than a second", at_once + linger, false},
        {"a direct writer of 3 s", paced + linger, true},
        {"a short writer inside a subshell", fmt::format("( {}; : ){}", at_once, linger), false},
        {"a writer of 3 s inside a subshell", fmt::format("( {}; : ){}", paced, linger), true},
        // The shell then becomes another program, which holds the shell's counters.
        {"a subshell's writer, then the launcher execs", fmt::format("( {}; : ); exec \"$R\" 3", at_once), false},
        {"fio started from a script",
         "\"$W\" --name=job --filename=\"$F\" --rw=write --bs=1M --size=200M --direct=1 --output=/dev/null" + linger,
         false, true},
    };

    Recording rec(sb);
    struct Names {
        std::string launcher, writer, rest;
    };
    std::vector<Names> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Names n{fmt::format("launch-{}", i), fmt::format("write-{}", i), fmt::format("rest-{}", i)};
        names.push_back(n);
        if (c.needs_fio && !fio) {
            std::printf("skipped '%s': fio is not installed (scripts/deps installs it)\n", c.what.c_str());
            continue;
        }
        const fs::path launcher = named_copy(dir, "/bin/sh", n.launcher);
        const fs::path writer = named_copy(dir, c.needs_fio ? *fio : *dd, n.writer);
        const fs::path rest = named_copy(dir, *sleep, n.rest);
        const fs::path file = dir / fmt::format("data-{}", i);
        tw::test::RunOptions o;
        o.env = sb.env();
        o.env["W"] = writer.string();
        o.env["F"] = file.string();
        o.env["R"] = rest.string();
        o.timeout = 60s;
        const auto r = tw::test::run(launcher, {"-c", c.script}, o);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        fs::remove(file);
    }
    rec.stop();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c.needs_fio && !fio) continue;
        SCOPED_TRACE(c.what);
        EXPECT_LE(rec.charged(names[i].launcher), launcher_allowance) << "charged to the launcher";
        EXPECT_LE(rec.charged(names[i].rest), launcher_allowance) << "charged to what the launcher became";
        const double writer = rec.charged(names[i].writer);
        EXPECT_LE(writer, 200 * mb * 1.5) << "the writer counted once";
        // A writer sampled while it wrote counts what it wrote up to its last sample, the first
        // sample counting everything since it started.
        if (c.seen) {
            EXPECT_GE(writer, 100 * mb);
        }
    }
}

// fio forks its job, which writes; the job ends, fio reaps it and ends, and the script that
// started fio reaps fio. The minute of writes is fio's, at the rate fio itself reports.
TEST_F(OwnIo, WhyNamesFioForAMinuteOfItsWrites) {
    const auto fio = installed("fio");
    if (!fio) GTEST_SKIP() << "fio is not installed (scripts/deps installs it)";

    Recording rec(sb);
    const fs::path launcher = named_copy(dir, "/bin/sh", "fio-launcher");
    const fs::path report = dir / "report.json";
    tw::test::RunOptions o;
    o.env = sb.env();
    o.env["FIO"] = fio->string();
    o.env["F"] = (dir / "data").string();
    o.env["OUT"] = report.string();
    o.timeout = 120s;
    const std::int64_t from = static_cast<std::int64_t>(std::time(nullptr));
    const auto r =
        tw::test::run(launcher,
                      {"-c", "\"$FIO\" --name=steady --filename=\"$F\" --rw=write --bs=1M --size=64M --direct=1 "
                             "--time_based --runtime=60 --rate=150m --output-format=json --output=\"$OUT\"; "
                             "sleep 3; :"},
                      o);
    const std::int64_t to = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    rec.stop();

    const auto json = nlohmann::json::parse(tw::test::read_file(report), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << tw::test::read_file(report);
    const double fio_mb_s = json["jobs"][0]["write"]["bw_bytes"].get<double>() / mb;
    // Below this the window would not count as heavy disk activity, and nothing names a program.
    if (fio_mb_s < 90) GTEST_SKIP() << "the disk held only " << fio_mb_s << " MB/s here";

    EXPECT_LE(rec.charged("fio-launcher"), launcher_allowance);
    // The window holds the whole run, its end included, when fio and then the script reap.
    const std::int64_t middle = (from + to) / 2;
    const auto why =
        tw::test::run_tw(sb, {"--db", sb.db().string(), "why", fmt::format("{}s ago", std::time(nullptr) - middle),
                              "--span", fmt::format("{}s", to - from + 2)});
    ASSERT_EQ(why.exit_code, 0) << why.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(why.out, m, std::regex(R"(disk throughput averaged (\d+) MB/s)"))) << why.out;
    EXPECT_LE(std::stod(m[1].str()), fio_mb_s * 1.5) << "the machine's writes, counted once\n" << why.out;
    ASSERT_TRUE(std::regex_search(why.out, m, std::regex(R"(most I/O: (\S+)(?: \(\d+ processes\))? at (\d+) MB/s)")))
        << why.out;
    EXPECT_EQ(m[1].str(), "fio") << why.out;
    const double named = std::stod(m[2].str());
    EXPECT_GE(named, fio_mb_s / 1.5) << why.out;
    EXPECT_LE(named, fio_mb_s * 1.5) << why.out;
}

}  // namespace
