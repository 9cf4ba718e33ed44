// The pid file: its path, its parsing, and which processes count as the running recorder.

#include "tw/recorder_check.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.h"
#include "temp_dir.h"
#include "tw/platform/process_facts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::recorder::parse_pid;
using tw::recorder::pid_file;
using tw::recorder::recorder_pid_in;

using tw::test::NamedChild;
using tw::test::TempDir;

// Opening truncates the file but keeps its inode, so a descriptor already open on it sees the new
// text. The stream is a temporary and is closed by the end of the statement, so the text is in the
// file on return.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Moves the file's times `by` away from now: into the past when negative, the future when positive.
void shift_mtime(const fs::path& p, std::chrono::seconds by) {
    // Both the access time and the modification time are moved. A failed assertion here ends only
    // this helper, not the test that called it.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[0].tv_sec += by.count();
    times[1].tv_sec += by.count();
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A pid file that a child started from `program` holds open and that names that child, as the
// recorder leaves it. The file is rewritten in place, so the held descriptor stays on it.
std::unique_ptr<NamedChild> holder_of(const fs::path& pid_path, const fs::path& dir, const std::string& name,
                                      const char* program, std::vector<std::string> args) {
    // The pid is known only once the child has been started, hence two writes. The first empties
    // the file so that no earlier pid stands in it meanwhile.
    write_file(pid_path, "");
    auto child = std::make_unique<NamedChild>(dir, name, program, std::move(args), pid_path);
    write_file(pid_path, fmt::format("{}", child->pid()));
    return child;
}

TEST(PidFile, PathReplacesTheExtension) {
    struct Case {
        const char* db;
        const char* want;
    };
    // Only the last extension goes, and a dot that begins the file name does not start one. ".."
    // has no extension either, so ".pid" is added to it and gives "...pid"; dots in folder names
    // do not count.
    const Case cases[] = {
        {"tw.db", "tw.pid"},
        {"/x/mine.db", "/x/mine.pid"},
        {"/x/a.b.c", "/x/a.b.pid"},
        {"/x/file.", "/x/file.pid"},
        {"/x/tw", "/x/tw.pid"},
        {"/x/.hidden", "/x/.hidden.pid"},
        {"/x/.hidden.db", "/x/.hidden.pid"},
        {"/x/..", "/x/...pid"},
        {"/x.d/tw", "/x.d/tw.pid"},
    };
    for (const auto& c : cases) EXPECT_EQ(pid_file(c.db), fs::path(c.want)) << c.db;
}

TEST(PidFile, ParsesOnlyPlainUnsignedNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    // Blanks around the number, one plus sign and leading zeros are accepted. The limit is that of
    // 32 bits: 4294967295 is the last value taken, and 4294967296 must give nothing instead of
    // wrapping to 0. A minus sign is refused too, where a careless conversion would turn -1234
    // into 4294966062.
    const Case cases[] = {
        {"1234", 1234},
        {"  1234 \n", 1234},
        {"\t1234\r\n", 1234},
        {"+1234", 1234},
        {"0001234", 1234},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1234", std::nullopt},
        {"12a4", std::nullopt},
        {"12 34", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.want) << '"' << c.text << '"';
}

// Tests the decision alone, on made-up facts, with no process or file involved. Each refused row
// differs in just one fact from some accepted row, so a failure names the rule that broke:
// "ourselves" is the running recorder with pid 100, and the window is the "tw-gui" row without the
// pid file.
TEST(PidFile, RecorderIdentityRules) {
    using tw::recorder::ProcessFacts;
    using tw::recorder::RecorderCheck;
    RecorderCheck check;
    // Pid 100 is the asking process and 1000 its user. A process of uid 0 is refused like that of
    // any other user.
    check.own_pid = 100;
    check.own_uid = 1000;

    const auto facts = [](std::string name, char state, uid_t uid, bool holds) {
        ProcessFacts p;
        p.name = std::move(name);
        p.state = state;
        p.uid = uid;
        p.holds_pid_file = holds;
        return p;
    };
    struct Case {
        const char* what;
        std::uint32_t pid;
        ProcessFacts p;
        bool want;
    };
    const Case cases[] = {
        {"the recorder", 200, facts("tw", 'S', 1000, true), true},
        {"running, not sleeping", 200, facts("tw", 'R', 1000, true), true},
        {"upper-case name", 200, facts("TW", 'S', 1000, true), true},
        {"any name beginning with tw", 200, facts("tw-gui", 'S', 1000, true), true},
        {"one letter", 200, facts("t", 'S', 1000, true), false},
        {"unrelated program", 200, facts("sleep", 'S', 1000, true), false},
        {"name only contains tw", 200, facts("xtw", 'S', 1000, true), false},
        {"ourselves", 100, facts("tw", 'R', 1000, true), false},
        {"another user", 200, facts("tw", 'S', 0, true), false},
        {"zombie", 200, facts("tw", 'Z', 1000, true), false},
        {"dead", 200, facts("tw", 'X', 1000, true), false},
        {"a tw program that never opened this pid file", 200, facts("tw", 'S', 1000, false), false},
        {"the window, not holding the pid file", 200, facts("tw-gui", 'S', 1000, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::recorder::counts_as_recorder(c.pid, c.p, check), c.want) << c.what;
}

TEST(PidFile, ReadsProcessFactsFromAFakeProcTree) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    // The comm may hold spaces and a ")".
    write_file(proc / "42" / "stat",
               "42 (tw run) x) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 15 -5 1 0 25000 1000 200\n");
    write_file(proc / "43" / "stat", "43 (tw)\n");  // cut short: no state
    // The name runs from the first "(" to the last ")", and the state follows after that. Stopping
    // at the first ")" would give the name "tw run" and the wrong state.
    const auto p = tw::platform::read_process(proc, 42);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "tw run) x");
    EXPECT_EQ(p->state, 'S');
    // The stat text holds no user id, so it has to come from the owner of the fake entry, which
    // this test created.
    EXPECT_EQ(p->uid, geteuid());
    // read_process is not told which file to look for and leaves the flag false; holds_file
    // answers that question.
    EXPECT_FALSE(p->holds_pid_file);
    // Cut short or absent, the entry gives no result at all, not one with some fields left at
    // their defaults.
    EXPECT_FALSE(tw::platform::read_process(proc, 43));
    EXPECT_FALSE(tw::platform::read_process(proc, 44));
}

TEST(PidFile, FindsTheHeldFileAmongTheDescriptors) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path wanted = tmp.path() / "tw.pid";
    const fs::path other = tmp.path() / "other";
    write_file(wanted, "42");
    write_file(other, "x");
    struct stat st {};
    // A file is recognised by device and inode, not by path, so renaming or replacing it changes
    // the answer.
    ASSERT_EQ(::stat(wanted.c_str(), &st), 0);
    const fs::path fd = proc / "42" / "fd";
    fs::create_directories(fd);
    // Ordinary links play the part of those in a real fd folder. The first three must not match;
    // adding "7" then turns the answer to true, so that entry alone decides.
    fs::create_symlink("/dev/null", fd / "0");
    fs::create_symlink(other, fd / "1");
    fs::create_symlink(tmp.path() / "gone", fd / "2");  // a dangling entry is skipped
    EXPECT_FALSE(tw::platform::holds_file(proc, 42, st.st_dev, st.st_ino));
    fs::create_symlink(wanted, fd / "7");
    EXPECT_TRUE(tw::platform::holds_file(proc, 42, st.st_dev, st.st_ino));
    EXPECT_FALSE(tw::platform::holds_file(proc, 43, st.st_dev, st.st_ino)) << "no fd folder";

    fs::create_directories(proc / "44" / "fd");
    fs::create_symlink(wanted, proc / "44" / "fd" / "3");
    fs::permissions(proc / "44" / "fd", fs::perms::none);
    if (::access((proc / "44" / "fd").c_str(), R_OK) != 0) {  // root reads it anyway
        EXPECT_FALSE(tw::platform::holds_file(proc, 44, st.st_dev, st.st_ino)) << "an unreadable fd folder";
    }
    // Permissions are given back so that the temporary folder can be emptied at the end of the
    // test.
    fs::permissions(proc / "44" / "fd", fs::perms::owner_all);

    // Our own descriptors, through the real magic links.
    const int mine = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    struct stat ost {};
    ASSERT_EQ(::stat(other.c_str(), &ost), 0);
    const auto self = static_cast<std::uint32_t>(getpid());
    EXPECT_TRUE(tw::platform::holds_file("/proc", self, ost.st_dev, ost.st_ino));
    ::close(mine);
    // The same question gives no once the descriptor is closed, so the yes before it came from
    // that descriptor and nothing else.
    EXPECT_FALSE(tw::platform::holds_file("/proc", self, ost.st_dev, ost.st_ino));
}

TEST(PidFile, FakeProcTreeDecidesAliveness) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path db = tmp.path() / "data" / "tw.db";
    const fs::path pid_path = pid_file(db);
    const fs::path earlier = tmp.path() / "data" / "tw.pid.before-reboot";
    // 4242 is the recorder, holding its pid file; 4343 is a tw program that got a pid from an
    // earlier run and holds other files, one of them the pid file's former self.
    write_file(proc / "4242" / "stat", "4242 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    write_file(proc / "4343" / "stat", "4343 (tw-other) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    write_file(earlier, "4343");
    fs::create_directories(proc / "4242" / "fd");
    fs::create_directories(proc / "4343" / "fd");
    fs::create_symlink("/dev/null", proc / "4242" / "fd" / "0");
    // The pid file does not exist yet, so this link dangles until the file is written below. Later
    // writes keep the inode, and the link goes on leading to the claimed file.
    fs::create_symlink(pid_path, proc / "4242" / "fd" / "3");
    fs::create_symlink("/dev/null", proc / "4343" / "fd" / "0");
    // 4343 passes the name, state and user rules. Only the inode of the file it holds differs from
    // that of the current pid file.
    fs::create_symlink(earlier, proc / "4343" / "fd" / "3");
    write_file(proc / "4444" / "stat", "4444 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");  // no fd folder

    struct Case {
        const char* what;
        std::string text;
        std::optional<std::uint32_t> want;
    };
    // The literal with \xff is split in two because a hex escape takes all the hex digits that
    // follow, and would swallow the "42".
    const Case cases[] = {
        {"the recorder", "4242", 4242u},
        {"blanks and a sign", " +4242\n", 4242u},
        {"no such process", "4245", std::nullopt},
        {"not UTF-8",
         "42\xff"
         "42",
         std::nullopt},
        {"a stale pid now used by a tw program", "4343", std::nullopt},
        {"descriptors that cannot be listed", "4444", std::nullopt},
    };
    EXPECT_FALSE(recorder_pid_in(db, proc)) << "no pid file";
    write_file(pid_path, "4242");
    // The text names 4242, which the fake tree shows alive and holding the file, yet without a
    // claim the answer is still no.
    EXPECT_FALSE(recorder_pid_in(db, proc)) << "a file nobody has claimed: its recorder has ended";
    // The claim is ours here; the fake tree says who holds the file.
    auto claim = tw::recorder::PidFileClaim::take(pid_path);
    ASSERT_TRUE(claim);
    // The claim and the pid are separate answers: claimed stays true even where the text is
    // unreadable or names no acceptable process.
    for (const auto& c : cases) {
        write_file(pid_path, c.text);
        EXPECT_EQ(recorder_pid_in(db, proc), c.want) << c.what;
        EXPECT_TRUE(tw::recorder::recorder_state_in(db, proc).claimed) << c.what;
    }
    // Here the real /proc is used and the file names this very process, which also has the claim.
    // A caller must not find itself as the recorder.
    write_file(pid_path, fmt::format("{}", getpid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "ourselves";

    // The file's times say nothing: a clock stepped either way after the start changes nothing.
    write_file(pid_path, "4242");
    // Ten years and one hour in both directions. Comparing the file's age with the start time of
    // the process would fail on some of these.
    for (const auto by : {-10 * 365 * 86400s, -3600s, 3600s, 10 * 365 * 86400s}) {
        shift_mtime(pid_path, by);
        EXPECT_EQ(recorder_pid_in(db, proc), 4242u) << by.count();
    }
}

TEST(PidFile, RealProcesses) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    const fs::path pid_path = pid_file(db);

    {
        // The block ends this child before the next part begins, so no earlier holder is left when
        // the stranger is tested.
        const auto sleeper = holder_of(pid_path, tmp.path(), "sleep", "/bin/sleep", {"30"});
        ASSERT_GT(sleeper->pid(), 0);
        EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "an unrelated program, even holding the file";
    }

    // A live program named like ours that a stale pid file names: never the recorder.
    NamedChild stranger(tmp.path(), "twsleep", "/bin/sleep", {"30"});
    ASSERT_GT(stranger.pid(), 0);
    // The stranger has a fitting name and is named in the file, but was started without it and
    // does not hold it.
    write_file(pid_path, fmt::format("{}", stranger.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a stale pid naming a tw program";

    // This rewrites the same file in place, so the pid of the stranger is replaced and the new
    // child has the current inode open.
    const auto holder = holder_of(pid_path, tmp.path(), "twholder", "/bin/sleep", {"30"});
    ASSERT_GT(holder->pid(), 0);
    EXPECT_EQ(recorder_pid_in(db, "/proc"), holder->upid());
    // A recorder started before a wall-clock step, forward or back, is still found.
    for (const auto by : {-10 * 365 * 86400s, 10 * 365 * 86400s}) {
        shift_mtime(pid_path, by);
        EXPECT_EQ(recorder_pid_in(db, "/proc"), holder->upid()) << by.count();
    }
    // A new pid file in its place naming the same pid (a later boot): the process holds the old one.
    const fs::path replacement = tmp.path() / "tw.pid.new";
    write_file(replacement, fmt::format("{}", holder->pid()));
    // rename puts another inode under the path while the holder's descriptor stays on the old one.
    // The pid and the process are unchanged, so only the comparison of inodes can tell the two
    // files apart.
    ASSERT_EQ(::rename(replacement.c_str(), pid_path.c_str()), 0);
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "holds a former pid file";

    NamedChild zombie(tmp.path(), "twtrue", "/bin/true", {});
    ASSERT_GT(zombie.pid(), 0);
    // The program ends at once but becomes a zombie only after its exit, so the test looks for
    // state Z for up to 2 s before it asks.
    for (int i = 0; i < 100; ++i) {
        const auto p = tw::platform::read_process("/proc", zombie.upid());
        if (p && p->state == 'Z') break;
        std::this_thread::sleep_for(20ms);
    }
    write_file(pid_path, fmt::format("{}", zombie.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a zombie";
}

TEST(PidFileClaim, OneHolderAtATimeOnTheFileInPlace) {
    TempDir tmp;
    const fs::path path = tmp.path() / "tw.pid";
    using tw::recorder::PidFileClaim;

    // take creates the file if it is not there and leaves it empty; the pid is written only by
    // announce. Between the two the file is claimed but names nobody.
    auto first = PidFileClaim::take(path);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new pid file is the user's alone";
    EXPECT_EQ(tw::test::read_file(path), "") << "nothing is announced by the claim itself";

    // Both claims are made in one process. Ordinary fcntl locks belong to the process and would
    // let the second through, so the refusal shows that the claim belongs to the open file.
    auto second = PidFileClaim::take(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);

    ASSERT_TRUE(first->announce(4242));
    EXPECT_EQ(tw::test::read_file(path), "4242");
    // A shorter number after a longer one shows that the old text is cut off: overwriting only the
    // first byte would leave "7242".
    ASSERT_TRUE(first->announce(7));
    EXPECT_EQ(tw::test::read_file(path), "7") << "the whole content is replaced, in place";
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    // The inode must survive each announcement, because readers match the recorder by the file it
    // holds open.
    EXPECT_EQ(again.st_ino, st.st_ino);
    // Withdrawing empties the file but neither deletes it nor gives up the claim, so the path
    // still leads to the claimed file.
    first->withdraw();
    EXPECT_EQ(tw::test::read_file(path), "");
    EXPECT_TRUE(first->still_named());

    // Dropping the claim ends it; the file stays for the next holder.
    first = std::unexpected(PidFileClaim::Refused{});
    auto third = PidFileClaim::take(path);
    ASSERT_TRUE(third);
    third->remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(third->still_named());
}

TEST(PidFileClaim, RemovesOnlyItsOwnFile) {
    TempDir tmp;
    const fs::path path = tmp.path() / "tw.pid";
    using tw::recorder::PidFileClaim;
    auto claim = PidFileClaim::take(path);
    ASSERT_TRUE(claim);
    // Someone put another file in its place: it is not the claim's to delete.
    const fs::path other = tmp.path() / "other";
    write_file(other, "1");
    // The claim stays on the inode it opened, while the path now leads to another. remove has to
    // compare the two before it deletes, or it would take away the new file.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(claim->still_named());
    claim->remove();
    EXPECT_EQ(tw::test::read_file(path), "1");
}

TEST(PidFileClaim, RefusesWhatIsNotARegularFile) {
    TempDir tmp;
    using tw::recorder::PidFileClaim;
    const fs::path fifo = tmp.path() / "fifo.pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path target = tmp.path() / "target";
    write_file(target, "");
    const fs::path link = tmp.path() / "link.pid";
    fs::create_symlink(target, link);
    const fs::path dir = tmp.path() / "dir.pid";
    fs::create_directories(dir);
    // A device the reader must not open for real: opening a terminal could make it ours.
    const fs::path device = tmp.path() / "device.pid";
    fs::create_symlink("/dev/tty", device);
    // Each of these has to be refused without waiting: an ordinary open for reading of a FIFO
    // blocks until a writer comes. The link is refused although its target is a regular file.
    std::vector<fs::path> planted = {fifo, link, dir, device};
    // A device node itself, where we may make one (as root): the null device, harmless if opened.
    const fs::path node = tmp.path() / "node.pid";
    // Without the privilege mknod fails and this case is simply left out.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) planted.push_back(node);
    for (const auto& p : planted) {
        const auto claim = PidFileClaim::take(p);
        ASSERT_FALSE(claim) << p;
        // held separates the two kinds of refusal: true means that someone else has the claim,
        // false that the path itself cannot be used, with the reason in err.
        EXPECT_FALSE(claim.error().held) << p;
        EXPECT_EQ(claim.error().err, EINVAL) << p;
        // Asking, too, comes back at once and finds nothing.
        fs::path db = p;
        // The state is asked for by database path, so "fifo.pid" becomes "fifo.db" here and
        // pid_file turns it back into the planted path.
        db.replace_extension("db");
        EXPECT_FALSE(tw::recorder::recorder_state(db).claimed) << p;
    }
    EXPECT_EQ(tw::test::read_file(target), "") << "a link is not followed";
}

TEST(PidFileClaim, AStoppedRecordersFileIsRemovedOnlyWhileNobodyClaimsIt) {
    TempDir tmp;
    const fs::path path = tmp.path() / "tw.pid";
    using tw::recorder::PidFileClaim;
    auto claim = PidFileClaim::take(path);
    ASSERT_TRUE(claim);
    // Copied now because the claim is gone by the time the id is needed again.
    const auto id = claim->id();

    // Deleting needs two things: nobody has a claim, and the file at the path is the one with this
    // id. The calls below fail first one, then the other, and only the third meets both.
    tw::recorder::remove_if_unclaimed(path, id);
    EXPECT_TRUE(fs::exists(path)) << "still claimed";
    claim = std::unexpected(PidFileClaim::Refused{});
    // One added to the inode gives an id that does not match the file at the path, as if it had
    // been replaced in the meantime.
    tw::recorder::remove_if_unclaimed(path, tw::recorder::FileId{id.dev, id.ino + 1});
    EXPECT_TRUE(fs::exists(path)) << "another file";
    tw::recorder::remove_if_unclaimed(path, id);
    EXPECT_FALSE(fs::exists(path));
    tw::recorder::remove_if_unclaimed(path, id);  // gone already: nothing happens
}

TEST(PidFileClaim, StateOfARecorderStartingRunningAndOnItsWayOut) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    const fs::path pid_path = pid_file(db);
    // The child, not this process, holds the claim, so the claim can be seen to end when that
    // process is killed.
    NamedChild holder(tmp.path(), "twholder", "/bin/sleep", {"30"}, pid_path);
    ASSERT_GT(holder.pid(), 0);

    auto state = tw::recorder::recorder_state(db);
    EXPECT_TRUE(state.claimed) << "starting: claimed, not yet announced";
    EXPECT_FALSE(state.pid);
    struct stat st {};
    ASSERT_EQ(::stat(pid_path.c_str(), &st), 0);
    // The state also says which file it was read from, in the form that remove_if_unclaimed and
    // StopMark::place take to make sure they act on the same one.
    EXPECT_EQ(state.file, (tw::recorder::FileId{st.st_dev, st.st_ino}));

    write_file(pid_path, fmt::format("{}", holder.pid()));
    state = tw::recorder::recorder_state(db);
    EXPECT_TRUE(state.claimed);
    EXPECT_EQ(state.pid, holder.upid()) << "running";

    // An empty file under a live claim looks the same at the end as at the start: claimed, with no
    // pid to name.
    write_file(pid_path, "");
    state = tw::recorder::recorder_state(db);
    EXPECT_TRUE(state.claimed) << "on its way out";
    EXPECT_FALSE(state.pid);

    // The pid is put back before the kill, so the file still names the child afterwards. That the
    // state then shows no pid is due to the end of the process, not to an empty file.
    write_file(pid_path, fmt::format("{}", holder.pid()));
    ::kill(holder.pid(), SIGKILL);
    // The kill takes effect a little later, so the claim gets up to 2 s to disappear.
    for (int i = 0; i < 200 && tw::recorder::recorder_state(db).claimed; ++i) std::this_thread::sleep_for(10ms);
    state = tw::recorder::recorder_state(db);
    EXPECT_FALSE(state.claimed) << "the claim ends with the process, however it ends";
    EXPECT_FALSE(state.pid);
}

}  // namespace

namespace {

// What the locks on single bytes of the pid file say beside the claim: a stop in progress and
// the recorder's last write failing, each gone with whoever holds it; and a recorder of an
// earlier build, whose lock covers the whole file, says neither.
TEST(PidFileClaim, StateSaysAStopInProgressAndAFailedWrite) {
    // The fake tree answers who the recorder is, while the claim and the marks are real locks
    // taken by this process on the real pid file.
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path db = tmp.path() / "tw.db";
    const fs::path pid_path = pid_file(db);
    // 4242 is the recorder in the fake tree, holding the pid file that our claim holds here.
    write_file(proc / "4242" / "stat", "4242 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    fs::create_directories(proc / "4242" / "fd");
    fs::create_symlink(pid_path, proc / "4242" / "fd" / "3");
    // Each call reads the state afresh, so two checks in a row are two separate looks at the file.
    const auto state = [&] { return tw::recorder::recorder_state_in(db, proc); };
    {
        auto claim = tw::recorder::PidFileClaim::take(pid_path);
        ASSERT_TRUE(claim);
        ASSERT_TRUE(claim->announce(4242));
        EXPECT_EQ(state().pid, 4242u);
        EXPECT_FALSE(state().stopping);
        EXPECT_FALSE(state().write_failure);

        // The rows run in order on one claim, so each report must replace the one before: 10 after
        // 13, and 13 again after a cleared one. 0 is a reported value and differs from nullopt,
        // which means no failure.
        const struct {
            std::optional<int> reported;
            std::optional<int> seen;
        } writes[] = {{13, 13}, {10, 10}, {0, 0}, {255, 255}, {std::nullopt, std::nullopt}, {13, 13}};
        for (const auto& w : writes) {
            claim->report_write_failure(w.reported);
            EXPECT_EQ(state().write_failure, w.seen) << w.reported.value_or(-1);
            EXPECT_EQ(state().pid, 4242u) << "still the running recorder";
        }
        // The last row left 13 reported. It is cleared so that the check under the stop marks can
        // show that a mark is not mistaken for a write failure.
        claim->report_write_failure(std::nullopt);

        {
            // Placing a mark works while the recorder's claim is held, and takes the file's id so
            // that it cannot land on a different file that has since taken the path.
            auto mark = tw::recorder::StopMark::place(pid_path, claim->id());
            ASSERT_TRUE(mark);
            auto second = tw::recorder::StopMark::place(pid_path, claim->id());
            EXPECT_TRUE(second) << "two stops at once both mark it";
            EXPECT_TRUE(state().stopping);
            EXPECT_EQ(state().pid, 4242u);
            EXPECT_FALSE(state().write_failure);
        }
        // Both marks went out of scope at the brace while the claim lives on, so only the stop is
        // over.
        EXPECT_FALSE(state().stopping) << "the mark ends with its stop";
        EXPECT_FALSE(
            tw::recorder::StopMark::place(pid_path, tw::recorder::FileId{claim->id().dev, claim->id().ino + 1}))
            << "another file";
    }

    // An earlier build's claim: a write lock on the whole file.
    write_file(pid_path, "4242");
    // A write lock needs a descriptor open for writing. The claim above ended with its block,
    // otherwise this lock would be refused.
    const tw::Fd fd(::open(pid_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Start and length stay zero, and a length of 0 means up to the end of the file however long
    // it grows. The lock therefore also covers the single bytes used for the stop and the write
    // failure.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0);
    EXPECT_TRUE(state().claimed);
    EXPECT_EQ(state().pid, 4242u);
    // Looking only at whether those bytes are locked would report both a stop and a failed write
    // here. A lock over the whole file has to be recognised as a plain claim.
    EXPECT_FALSE(state().stopping);
    EXPECT_FALSE(state().write_failure);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The id is the right one this time, so the refusal comes from the lock: with the whole file
    // taken there is no byte left to mark.
    EXPECT_FALSE(tw::recorder::StopMark::place(pid_path, tw::recorder::FileId{st.st_dev, st.st_ino}));
}

}  // namespace
