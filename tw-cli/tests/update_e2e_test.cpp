// `tw update` end to end: the built program against the local release server, in a scratch home,
// replacing a copy of itself with a real program of the next version.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e.h"
#include "release_server.h"
#include "tw/paths.h"
#include "tw/recorder_check.h"
#include "update.h"
#include "update_release.h"
#include "update_settings.h"
#include "zip_maker.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tw::test::EnvChanges;
using tw::test::read_file;
using tw::test::ReleaseServer;
using tw::test::RunResult;
using tw::test::Sandbox;
using tw::test::write_bytes;

#define SKIP_WITHOUT_TEST_ENDPOINTS() \
    if (!tw::update::build_settings::test_endpoints) GTEST_SKIP() << "needs -DTW_UPDATE_TEST_ENDPOINTS=ON"

const std::string latest_path = "/repos/tarnwick/tarnwick/releases/latest";
const std::string download_path = "/tarnwick/tarnwick/releases/download/";
const std::string current = "Current version: 0.5.1\n";

std::string digest_of(std::string_view bytes) { return tw::update::sha256_hex(bytes); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every file of a folder with a digest of its content (or where a link points), to show that a
// failed update changed nothing.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink()) out[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[name] = "folder";
        else out[name] = digest_of(read_file(e.path()));
    }
    return out;
}

// Exited and not yet reaped (nobody may be waiting for a detached recorder) counts as gone.
bool is_running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// One scratch home with a copy of `tw` in a folder of its own, talking to the release server.
struct Scene {
    const ReleaseServer& server;
    Sandbox sb;
    fs::path bin = sb.root() / "bin";

    explicit Scene(const ReleaseServer& s) : server(s) { fs::create_directories(bin); }
    // A failed test must not leave a recorder behind.
    ~Scene() {
        if (const auto pid = tw::recorder::recorder_pid(sb.db())) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }

    fs::path place(const fs::path& dir, const std::string& name, std::string_view bytes) const {
        fs::create_directories(dir);
        const fs::path p = dir / name;
        write_bytes(p, bytes);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        return p;
    }
    fs::path copy_of_tw(const std::string& name = "tw") const {
        return place(bin, name, read_file(tw::test::tw_exe()));
    }

    EnvChanges env() const {
        EnvChanges e{
            {"TW_TEST_API_HOST", server.host("api")},
            {"TW_TEST_DOWNLOAD_HOST", server.host("download")},
            {"TW_TEST_CA_FILE", server.ca_file().string()},
        };
        for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "NO_PROXY", "no_proxy"}) {
            e[v] = std::nullopt;
        }
        return e;
    }
    tw::test::RunOptions options(const EnvChanges& extra) const {
        tw::test::RunOptions o;
        o.env = env();
        for (const auto& [k, v] : extra) o.env[k] = v;
        o.timeout = std::chrono::seconds(120);
        return o;
    }
    RunResult run(const fs::path& exe, std::vector<std::string> args, const EnvChanges& extra = {}) const {
        args.insert(args.begin(), {"--db", sb.db().string()});
        return tw::test::run_tw(sb, exe, args, options(extra));
    }
    // The sandbox's variables, ours, then `extra`.
    EnvChanges full_env(const EnvChanges& extra = {}) const {
        EnvChanges all = sb.env();
        for (const auto& [k, v] : env()) all[k] = v;
        for (const auto& [k, v] : extra) all[k] = v;
        return all;
    }
    tw::test::Child spawn_update(const fs::path& exe, const EnvChanges& extra = {}) const {
        tw::test::RunOptions o;
        o.env = full_env(extra);
        o.timeout = std::chrono::seconds(120);
        auto child = tw::test::Child::spawn(exe, {"--db", sb.db().string(), "update"}, o);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        return std::move(*child);
    }

    std::optional<std::uint32_t> recorder() const { return tw::recorder::recorder_pid(sb.db()); }
    std::uint32_t start_recorder(const fs::path& exe) const {
        const auto r = run(exe, {"start", "--quiet"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto pid = recorder();
        EXPECT_TRUE(pid);
        return pid.value_or(0);
    }
    void stop_recorder(const fs::path& exe) const {
        const auto r = run(exe, {"stop"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
};

json asset(const ReleaseServer& server, const std::string& name, const std::string& path,
           std::string_view role = "download") {
    return {{"name", name}, {"browser_download_url", server.url(role, path)}, {"size", 1}, {"state", "uploaded"}};
}

// Publishes a release as the code host lists it: the archive and its checksum file among other
// assets, the JSON full of members that are not read. `checksum_route` adds to that file's answer.
void publish(const ReleaseServer& server, const std::string& tag, std::string_view archive,
             std::optional<std::string> checksum = std::nullopt, const json& checksum_route = json::object()) {
    const std::string version = tw::update::release_version_text(tag);
    const std::string name = tw::release_archive_name(version);
    const std::string at = download_path + tag + "/";
    server.put_file("archive", archive);
    server.put_file("sums", checksum.value_or(upper(digest_of(archive)) + "  " + name + "\n"));
    json sums = {{"body_file", "sums"}};
    sums.update(checksum_route);
    const json release = {
        {"url", server.url("api", "/repos/tarnwick/tarnwick/releases/1")},
        {"id", 1},
        {"author", {{"login", "tarnwick"}, {"id", 2}}},
        {"tag_name", tag},
        {"name", "tarnwick " + version},
        {"body", "What changed"},
        {"draft", false},
        {"prerelease", false},
        {"created_at", "2024-05-01T10:00:00Z"},
        {"assets",
         json::array({asset(server, "tw-v" + version + "-windows-x86_64.zip", at + "windows.zip"),
                      asset(server, name, at + name), asset(server, name + ".sha256", at + name + ".sha256")})},
    };
    server.set_routes({
        {latest_path, {{"body", release.dump()}}},
        {at + name, {{"body_file", "archive"}}},
        {at + name + ".sha256", sums},
        {at + "windows.zip", {{"body", "not ours"}}},
    });
}

std::string next_tw() { return read_file(TW_NEXT_EXE); }

std::string release_archive(bool with_gui, const std::string& gui = "new window\n") {
    std::vector<tw::test::ZipEntry> entries{{"tw-v0.6.0/README", "read me"}, {"tw-v0.6.0/tw", next_tw()}};
    if (with_gui) entries.push_back({"tw-v0.6.0/tw-gui", gui});
    return tw::test::make_zip(entries);
}

// A program that only prints `text` (printf's escapes allowed), whatever it is asked.
std::string says(const std::string& text) { return "#!/bin/sh\nprintf '" + text + "'\n"; }

std::string checksum_ok(std::string_view archive) {
    return fmt::format("Checksum OK ({} KB).\n", archive.size() / 1024);
}

// ---- Whole updates ------------------------------------------------------------------------------

TEST(UpdateFullRun, ReplacesBothProgramsKeepsTheOldOnesAndRestartsRecording) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    const struct {
        const char* what;
        bool installed_copy;
        bool recording;
        bool window_beside;
        bool window_in_archive;
    } cases[] = {
        {"a copy outside the install folder, recording, with the window", false, true, true, true},
        {"the installed copy, not recording, no window beside it", true, false, false, true},
        {"a window beside it that the archive lacks", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s(server);
        const fs::path dir = c.installed_copy ? s.sb.localappdata() / "tarnwick" / "bin" : s.bin;
        const std::string old_tw = read_file(tw::test::tw_exe());
        const fs::path program = s.place(dir, "tw", old_tw);
        const std::string old_gui = "old window\n";
        if (c.window_beside) s.place(dir, "tw-gui", old_gui);
        const std::uint32_t before = c.recording ? s.start_recorder(program) : 0;

        const std::string archive = release_archive(c.window_in_archive);
        publish(server, "v0.6.0", archive);
        const auto r = s.run(program, {"update"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = current + "Update available: 0.5.1 -> 0.6.0\n" +
                           "Downloading tw-v0.6.0-linux-x86_64.zip...\n" + checksum_ok(archive) +
                           fmt::format("Updated {} to 0.6.0.\n", fs::canonical(program).string());
        if (c.recording) want += "Recording restarted.\n";
        if (!c.installed_copy) {
            want += "Note: this isn't the installed copy. Run `tw install` to put this version on your PATH.\n";
        }
        if (c.window_beside && c.window_in_archive)
            want += "Desktop window updated. Reopen it to use the new version.\n";
        EXPECT_EQ(r.out, want);

        // Three requests, one after the other, each with our headers.
        const auto log = server.requests();
        ASSERT_EQ(log.size(), 3U);
        EXPECT_EQ(log[0]["role"], "api");
        EXPECT_EQ(log[0]["path"], latest_path);
        EXPECT_EQ(log[1]["path"], download_path + "v0.6.0/tw-v0.6.0-linux-x86_64.zip");
        EXPECT_EQ(log[2]["path"], download_path + "v0.6.0/tw-v0.6.0-linux-x86_64.zip.sha256");
        for (const auto& l : log) {
            EXPECT_EQ(l["headers"]["user-agent"], "tw/0.5.1");
            EXPECT_EQ(l["headers"]["accept"], "application/vnd.github+json");
        }
        fs::remove(server.dir() / "requests.log");

        EXPECT_EQ(digest_of(read_file(program)), digest_of(next_tw()));
        EXPECT_EQ(digest_of(read_file(dir / "tw.old")), digest_of(old_tw));
        EXPECT_EQ(fs::exists(dir / "tw-gui.old"), c.window_beside && c.window_in_archive);
        if (c.window_beside) {
            EXPECT_EQ(read_file(dir / "tw-gui"), c.window_in_archive ? "new window\n" : old_gui);
            if (c.window_in_archive) {
                EXPECT_EQ(read_file(dir / "tw-gui.old"), old_gui);
            }
        } else {
            EXPECT_FALSE(fs::exists(dir / "tw-gui"));
        }
        EXPECT_TRUE(fs::is_empty(s.sb.tmp())) << "the staging folder is left";

        if (c.recording) {
            const auto after = s.recorder();
            ASSERT_TRUE(after);
            EXPECT_NE(*after, before);
            EXPECT_FALSE(is_running(static_cast<pid_t>(before)));
            EXPECT_TRUE(fs::equivalent(fmt::format("/proc/{}/exe", *after), program)) << "runs the new program";
        } else {
            EXPECT_FALSE(s.recorder());
        }

        // The next start of the new program reports the new version and deletes the kept copies.
        const auto version = s.run(program, {"--version"});
        EXPECT_EQ(version.out, "tw 0.6.0\n");
        EXPECT_FALSE(fs::exists(dir / "tw.old"));
        EXPECT_FALSE(fs::exists(dir / "tw-gui.old"));
        if (c.recording) s.stop_recorder(program);
    }
}

TEST(UpdateFullRun, AVersionLineEndingInCarriageReturnAndLineFeedPasses) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    const std::string crlf = says("tw 0.6.0\\r\\n");
    const std::string archive = tw::test::make_zip({{"tw", crlf}});
    publish(server, "v0.6.0", archive);
    const auto r = s.run(program, {"update"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, current + "Update available: 0.5.1 -> 0.6.0\nDownloading tw-v0.6.0-linux-x86_64.zip...\n" +
                         checksum_ok(archive) + fmt::format("Updated {} to 0.6.0.\n", fs::canonical(program).string()) +
                         "Note: this isn't the installed copy. Run `tw install` to put this version on your PATH.\n");
    EXPECT_EQ(read_file(program), crlf);
    EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
}

// ---- Updates that fail and leave everything as it was -------------------------------------------

TEST(UpdateFailure, BeforeTheSwapNothingChangesAndRecordingGoesOn) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    const std::string good = release_archive(true);
    const std::string other_digest = digest_of("something else");
    // A stand-in: a sanitizer build of the real program is larger than a release entry may be.
    const std::string old_archive = tw::test::make_zip({{"tw", says("tw 0.5.1\\n")}});
    const std::string not_program = tw::test::make_zip({{"tw", "just some text\n"}});
    const std::string beta = tw::test::make_zip({{"tw", says("tw 0.6.0-beta\\n")}});
    const std::string escapes = tw::test::make_zip({{"tw", says("tw 0.6.0\\033[2J\\n")}});
    const struct {
        const char* what;
        std::string archive;
        std::optional<std::string> checksum;
        std::string out_after_download;
        std::string err;
    } cases[] = {
        {"the checksum differs", good, other_digest + "  tw-v0.6.0-linux-x86_64.zip\n", "",
         "tw: checksum mismatch, so nothing was installed.\n  expected " + other_digest + "\n  got      " +
             digest_of(good) + "\n"},
        {"the new program reports another version", old_archive, std::nullopt, checksum_ok(old_archive),
         "tw: the downloaded program reports 'tw 0.5.1', expected 'tw 0.6.0'. Nothing was changed.\n"},
        {"the new program is no program", not_program, std::nullopt, checksum_ok(not_program),
         "tw: the downloaded program won't run: Exec format error\n"},
        {"the new program reports a pre-release", beta, std::nullopt, checksum_ok(beta),
         "tw: the downloaded program reports 'tw 0.6.0-beta', expected 'tw 0.6.0'. Nothing was changed.\n"},
        {"the new program writes terminal controls", escapes, std::nullopt, checksum_ok(escapes),
         "tw: the downloaded program reports 'tw 0.6.0\uFFFD[2J', expected 'tw 0.6.0'. Nothing was changed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s(server);
        const fs::path program = s.copy_of_tw();
        s.place(s.bin, "tw-gui", "old window\n");
        const std::uint32_t recorder = s.start_recorder(program);
        const auto before = folder_state(s.bin);

        publish(server, "v0.6.0", c.archive, c.checksum);
        const auto r = s.run(program, {"update"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, current + "Update available: 0.5.1 -> 0.6.0\nDownloading tw-v0.6.0-linux-x86_64.zip...\n" +
                             c.out_after_download);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(folder_state(s.bin), before);
        EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
        EXPECT_EQ(s.recorder(), recorder);
        s.stop_recorder(program);
    }
}

TEST(UpdateFailure, AStagingFolderPlantedBeforehandIsRefusedAndLeftAlone) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    const std::string archive = release_archive(true);
    const struct {
        const char* what;
        bool needs_root;
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
    } cases[] = {
        {"a link to a folder", false,
         [](const fs::path& at, const fs::path& elsewhere) {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, at);
         }},
        {"a folder others can enter", false,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         }},
        {"a private folder of another user", true,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
        {"a file", false, [](const fs::path& at, const fs::path&) { write_bytes(at, "x"); }},
    };
    int gate = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "not run without root: " << c.what << "\n";
            continue;
        }
        Scene s(server);
        const fs::path program = s.copy_of_tw();
        s.place(s.bin, "tw-gui", "old window\n");
        const auto before = folder_state(s.bin);
        // The checksum file is held back until the folder is planted under the updater's own pid.
        const std::string gate_name = fmt::format("gate-{}", ++gate);
        publish(server, "v0.6.0", archive, std::nullopt, {{"wait_for", gate_name}});
        auto child = s.spawn_update(program);
        const fs::path at = s.sb.tmp() / fmt::format("tw-update-{}", child.pid());
        const fs::path elsewhere = s.sb.root() / "elsewhere";
        c.plant(at, elsewhere);
        const auto planted = fs::symlink_status(at);
        server.put_file(gate_name, "");
        const auto r = child.wait();

        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, fmt::format(
                             "tw: can't stage the update: {} already exists and is not a private folder of this user\n",
                             at.string()));
        EXPECT_EQ(folder_state(s.bin), before);
        const auto now = fs::symlink_status(at);
        EXPECT_EQ(now.type(), planted.type());
        EXPECT_EQ(now.permissions(), planted.permissions());
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
        fs::remove_all(at);
    }
}

// A name so long that no temporary file fits beside it: writing the new program fails after the
// old one was moved aside.
TEST(UpdateFailure, AfterTheOldProgramWasMovedAsideItIsPutBackAndRecordingRestarts) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    const std::string archive = release_archive(true);
    const struct {
        const char* what;
        std::string name;
        bool kept_is_folder;
        std::string err;  // after the program path
    } cases[] = {
        {"the new program can't be written", "tw" + std::string(248, 'x'), false,
         "tw: couldn't write the new version, so the old one was put back: can't copy to {}: File name too long\n"},
        {"the old program can't be moved aside", "tw", true, "tw: can't replace {}: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s(server);
        const fs::path program = s.copy_of_tw(c.name);
        s.place(s.bin, "tw-gui", "old window\n");
        if (c.kept_is_folder) fs::create_directories(s.bin / "tw.old" / "in use");
        const std::uint32_t recorder = s.start_recorder(program);
        const auto before = folder_state(s.bin);

        publish(server, "v0.6.0", archive);
        const auto r = s.run(program, {"update"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, current + "Update available: 0.5.1 -> 0.6.0\nDownloading tw-v0.6.0-linux-x86_64.zip...\n" +
                             checksum_ok(archive));
        EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.err), fs::canonical(program).string()));
        EXPECT_EQ(folder_state(s.bin), before);
        EXPECT_TRUE(fs::is_empty(s.sb.tmp()));

        const auto again = s.recorder();
        ASSERT_TRUE(again) << "no recorder after the failed update";
        EXPECT_NE(*again, recorder);
        EXPECT_TRUE(fs::equivalent(fmt::format("/proc/{}/exe", *again), program));
        s.stop_recorder(program);
    }
}

// ---- What the release says ----------------------------------------------------------------------

json release_with(const std::string& tag, const json& assets) { return {{"tag_name", tag}, {"assets", assets}}; }

TEST(UpdateCheck, TheReleaseDecidesWhatIsSaidAndFetched) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    const auto before = folder_state(s.bin);

    const std::string at = download_path + "v0.6.0/";
    const std::string name = "tw-v0.6.0-linux-x86_64.zip";
    const std::string up_to_date = current + "You're up to date.\n";
    const std::string available = current + "Update available: 0.5.1 -> 0.6.0\n";
    const std::string downloading = available + "Downloading " + name + "...\n";
    const std::string no_tw = tw::test::make_zip({{"tw-v0.6.0/README", "read me"}});
    const std::string odd(1'048'575, 'z');
    const json both = {asset(server, name, at + name), asset(server, name + ".sha256", at + name + ".sha256")};
    const json archive_route = {{"body_file", "archive"}};
    const json sums_route = {{"body_file", "sums"}};

    struct Case {
        const char* what;
        json routes;
        std::vector<std::string> args;
        std::string out;
        std::string err;  // empty: success
        std::vector<std::string> requested;
        std::string archive = "";
        std::string sums = "";
        EnvChanges env = {};
    };
    const auto latest = [&](const json& body) { return json{{latest_path, {{"body", body.dump()}}}}; };
    const auto with_files = [&](json routes) {
        routes[at + name] = archive_route;
        routes[at + name + ".sha256"] = sums_route;
        return routes;
    };
    std::vector<Case> cases = {
        {"the same version", latest(release_with("v0.5.1", both)), {}, up_to_date, "", {latest_path}},
        {"only a suffix differs", latest(release_with("v0.5.1-hotfix", both)), {}, up_to_date, "", {latest_path}},
        {"an older one", latest(release_with("v0.4.9", both)), {}, up_to_date, "", {latest_path}},
        {"an unreadable tag", latest(release_with("release-1", both)), {}, up_to_date, "", {latest_path}},
        {"two numbers", latest(release_with("v1.0", both)), {}, up_to_date, "", {latest_path}},
        {"four numbers", latest(release_with("v0.6.0.1", both)), {}, up_to_date, "", {latest_path}},
        {"an upper-case V", latest(release_with("V0.6.0", both)), {}, up_to_date, "", {latest_path}},
        {"check only",
         latest(release_with("0.5.2", both)),
         {"--check"},
         current + "Update available: 0.5.1 -> 0.5.2\nRun `tw update` to install it.\n",
         "",
         {latest_path}},
        {"several v's",
         latest(release_with("vv0.6.0", both)),
         {"--check"},
         available + "Run `tw update` to install it.\n",
         "",
         {latest_path}},
        {"terminal controls in the tag",
         latest(release_with("v0.6.0-\x1b]0;owned\x07", both)),
         {"--check"},
         current + "Update available: 0.5.1 -> 0.6.0-\uFFFD]0;owned\uFFFD\nRun `tw update` to install it.\n",
         "",
         {latest_path}},
        {"no release yet",
         {{latest_path, {{"status", 404}, {"body", R"({"message": "Not Found"})"}}}},
         {},
         current + "No releases found. Nothing to update to yet.\n",
         "",
         {latest_path}},
        {"the service fails",
         {{latest_path, {{"status", 500}}}},
         {},
         current,
         "tw: couldn't reach GitHub: HTTP status 500\n",
         {latest_path}},
        {"a body over 10 MiB",
         {{latest_path, {{"body_size", 10 * 1024 * 1024 + 1}}}},
         {},
         current,
         "tw: unexpected response from GitHub: the response is larger than 10485760 bytes\n",
         {latest_path}},
        {"a release without assets",
         latest({{"tag_name", "v0.6.0"}}),
         {},
         current,
         "tw: unexpected response from GitHub: missing field `assets`\n",
         {latest_path}},
        {"no checksum file",
         latest(release_with("v0.6.0", json::array({both[0]}))),
         {},
         available,
         "tw: release v0.6.0 has no linux-x86_64 download\n",
         {latest_path}},
        {"an archive named in other letters",
         latest(release_with("v0.6.0", {asset(server, "TW-v0.6.0-linux-x86_64.zip", at + name), both[1]})),
         {},
         available,
         "tw: release v0.6.0 has no linux-x86_64 download\n",
         {latest_path}},
        {"an archive on another host",
         latest(release_with("v0.6.0", {asset(server, name, at + name, "api"), both[1]})),
         {},
         downloading,
         "tw: refusing to download from an unexpected address: " + server.url("api", at + name) + "\n",
         {latest_path}},
        {"the archive is gone",
         latest(release_with("v0.6.0", both)),
         {},
         downloading,
         "tw: download failed: HTTP status 404\n",
         {latest_path, at + name}},
        {"a checksum file without a digest",
         with_files(latest(release_with("v0.6.0", both))),
         {},
         downloading,
         "tw: the checksum file is malformed\n",
         {latest_path, at + name, at + name + ".sha256"},
         no_tw,
         "checksum: see the archive\n"},
        {"an archive without the program",
         with_files(latest(release_with("v0.6.0", both))),
         {},
         downloading + checksum_ok(no_tw),
         "tw: tw wasn't found inside the download\n",
         {latest_path, at + name, at + name + ".sha256"},
         no_tw,
         digest_of(no_tw) + "  " + name + "\n"},
    };
    // The suffix stays in the names looked for; 1,048,575 bytes are 1023 KB.
    {
        const std::string beta = "tw-v0.6.0-beta-linux-x86_64.zip";
        const std::string beta_at = download_path + "v0.6.0-beta/";
        const json assets = {asset(server, beta, beta_at + beta),
                             asset(server, beta + ".sha256", beta_at + beta + ".sha256")};
        json routes = latest(release_with("v0.6.0-beta", assets));
        routes[beta_at + beta] = archive_route;
        routes[beta_at + beta + ".sha256"] = sums_route;
        cases.push_back({"a pre-release",
                         routes,
                         {},
                         current + "Update available: 0.5.1 -> 0.6.0-beta\nDownloading " + beta + "...\n" +
                             "Checksum OK (1023 KB).\n",
                         "tw: the download isn't a valid zip: Not a zip archive\n",
                         {latest_path, beta_at + beta, beta_at + beta + ".sha256"},
                         odd,
                         upper(digest_of(odd)) + "\n"});
    }
    cases.push_back({"without the test authority",
                     latest(release_with("v0.6.0", both)),
                     {},
                     current,
                     "tw: couldn't reach GitHub: SSL certificate problem: unable to get local issuer certificate\n",
                     {},
                     "",
                     "",
                     EnvChanges{{"TW_TEST_CA_FILE", std::nullopt}}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(server.dir() / "requests.log");
        server.put_file("archive", c.archive);
        server.put_file("sums", c.sums);
        server.set_routes(c.routes);
        std::vector<std::string> args{"update"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = s.run(program, args, c.env);
        EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> requested;
        for (const auto& l : server.requests()) {
            if (l.contains("path")) requested.push_back(l["path"]);
        }
        EXPECT_EQ(requested, c.requested);
    }
    EXPECT_EQ(folder_state(s.bin), before);
    EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
}

TEST(UpdateCheck, ReadsTheReleaseThroughTheProxyThatTheVariablesChoose) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    server.set_routes({{latest_path, {{"body", release_with("v0.5.1", json::array()).dump()}}}});
    const std::string proxy = "http://" + server.host("proxy");
    const std::string dead = "http://127.0.0.1:1";
    const std::string up_to_date = current + "You're up to date.\n";

    // ALL_PROXY comes first; left to itself libcurl would take HTTPS_PROXY, which leads nowhere.
    auto r = s.run(program, {"update", "--check"}, {{"ALL_PROXY", proxy}, {"HTTPS_PROXY", dead}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, up_to_date);
    auto tunnels = server.requests("proxy");
    ASSERT_EQ(tunnels.size(), 1U);
    EXPECT_EQ(tunnels[0]["method"], "CONNECT");
    EXPECT_EQ(tunnels[0]["path"], server.host("api"));
    EXPECT_EQ(server.requests("api").size(), 1U);

    // NO_PROXY comes before no_proxy: the server is reached directly.
    r = s.run(program, {"update", "--check"},
              {{"all_proxy", proxy}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "elsewhere.invalid"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.requests("proxy").size(), 1U);
    EXPECT_EQ(server.requests("api").size(), 2U);

    // A proxy that can't be reached fails the request, and its address, password and all, is not shown.
    r = s.run(program, {"update", "--check"}, {{"https_proxy", "http://someone:hunter2@127.0.0.1:1"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("tw: couldn't reach GitHub: ")) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("someone"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, current);
    EXPECT_EQ(server.requests("api").size(), 2U);
}

// ---- What a hostile release or a kill cannot do ------------------------------------------------

// Addresses that begin with the download prefix byte for byte and lead elsewhere once their dot
// segments are resolved, and a tag that makes the archive's name a path: all refused with the
// address in the message, and nothing is fetched from anywhere.
TEST(UpdateRefusal, AnAddressOrTagThatLeadsOutOfTheReleaseIsRefusedAndNothingIsFetched) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    s.place(s.bin, "tw-gui", "old window\n");
    const auto before = folder_state(s.bin);

    const std::string name = "tw-v0.6.0-linux-x86_64.zip";
    const std::string evil = "/evil/repo/releases/download/v0.6.0/";
    const std::string archive = tw::test::make_zip({{"tw", says("tw 0.6.0\\n")}});
    server.put_file("archive", archive);
    server.put_file("sums", digest_of(archive) + "  " + name + "\n");
    const json evil_routes = {{evil + name, {{"body_file", "archive"}}},
                              {evil + name + ".sha256", {{"body_file", "sums"}}}};

    const std::string available = current + "Update available: 0.5.1 -> 0.6.0\n";
    const std::string climbs[] = {
        "../../../../evil/repo/releases/download/v0.6.0/",
        "v0.6.0/../../../../../evil/repo/releases/download/v0.6.0/",
        "%2e%2e/%2E%2E/.%2e/%2e./evil/repo/releases/download/v0.6.0/",
        "..%2f..%2F..%2f..%2fevil/repo/releases/download/v0.6.0/",
        "./v0.6.0/",
        "v0.6.0/x/..?/",
    };
    for (const auto& climb : climbs) {
        SCOPED_TRACE(climb);
        const std::string at = download_path + climb;
        json routes = evil_routes;
        routes[latest_path] = {{"body", release_with("v0.6.0", {asset(server, name, at + name),
                                                                asset(server, name + ".sha256", at + name + ".sha256")})
                                            .dump()}};
        server.set_routes(routes);
        fs::remove(server.dir() / "requests.log");
        const auto r = s.run(program, {"update"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, available + "Downloading " + name + "...\n");
        EXPECT_EQ(r.err,
                  "tw: refusing to download from an unexpected address: " + server.url("download", at + name) + "\n");
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_EQ(server.requests()[0]["path"], latest_path);
    }

    // The tag puts the segments into the archive's name; the address itself is a plain one.
    const std::string tag_name = "tw-v0.6.0-x/../../y-linux-x86_64.zip";
    const std::string at = download_path + "v0.6.0/";
    json routes = {
        {latest_path,
         {{"body", release_with("v0.6.0-x/../../y", {asset(server, tag_name, at + "a.zip"),
                                                     asset(server, tag_name + ".sha256", at + "a.zip.sha256")})
                       .dump()}}},
        {at + "a.zip", {{"body_file", "archive"}}},
        {at + "a.zip.sha256", {{"body_file", "sums"}}},
    };
    const std::string tagged = tw::test::make_zip({{"tw", says("tw 0.6.0-x/../../y\\n")}});
    server.put_file("archive", tagged);
    server.put_file("sums", digest_of(tagged) + "\n");
    server.set_routes(routes);
    fs::remove(server.dir() / "requests.log");
    const auto r = s.run(program, {"update"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, current + "Update available: 0.5.1 -> 0.6.0-x/../../y\n");
    EXPECT_EQ(r.err,
              "tw: refusing to download from an unexpected address: " + server.url("download", at + "a.zip") + "\n");
    EXPECT_EQ(server.requests().size(), 1U);

    EXPECT_EQ(folder_state(s.bin), before);
    EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
}

struct Measured {
    int exit_code = -1;
    std::string out;
    std::string err;
    long peak_kib = 0;  // the child's largest resident size, as getrusage reports it
};

// Runs `exe` in the scene's environment and reports its peak memory (the rusage that wait4 hands
// back for that child). Outside sanitizer builds its address space is capped at 1 GiB, so that a
// body that costs gigabytes fails instead of crowding the machine.
Measured measure(const Scene& s, const fs::path& exe, const std::vector<std::string>& args) {
    const std::vector<std::string> env = tw::test::child_environment(s.full_env());
    std::vector<std::string> argv = {exe.string(), "--db", s.sb.db().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    std::vector<char*> envp;
    for (auto& a : argv) argp.push_back(a.data());
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    const fs::path out = s.sb.root() / "measured.out";
    const fs::path err = s.sb.root() / "measured.err";
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool cap = false;  // the sanitizer reserves far more address space than that
#else
    constexpr bool cap = true;
#endif

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        const rlimit limit{1UL << 30, 1UL << 30};
        if (cap && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    Measured m;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.out = read_file(out);
    m.err = read_file(err);
    m.peak_kib = usage.ru_maxrss;
    return m;
}

// Bodies within the 10 MiB cap: nested without end they are refused; however they are made, the
// program takes no more than a few times the cap beyond what it takes for a small one.
TEST(UpdateCheck, TheReleaseInformationStaysWithinBoundedMemory) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    constexpr std::size_t cap = 10 * 1024 * 1024;
    const auto fill = [&](std::string head, std::string_view item, std::string_view tail) {
        while (head.size() + item.size() + tail.size() <= cap) head += item;
        return head + std::string(tail);
    };
    const std::string deeper = "tw: unexpected response from GitHub: the JSON nests deeper than 64 levels\n";
    const std::string up_to_date = current + "You're up to date.\n";
    const struct {
        const char* what;
        std::string body;
        std::string out;
        std::string err;
    } cases[] = {
        {"arrays in arrays", std::string(cap, '['), current, deeper},
        {"objects in objects", fill("", R"({"a":)", ""), current, deeper},
        {"as deep as allowed", std::string(64, '[') + std::string(64, ']'), current,
         "tw: unexpected response from GitHub: expected a JSON object\n"},
        {"tiny assets", fill(R"({"tag_name":"v0.5.1","assets":[)", R"({"name":"","browser_download_url":""},)", "{}]}"),
         current, "tw: unexpected response from GitHub: missing field `name`\n"},
        {"one long string", fill(R"({"tag_name":"v0.5.1","assets":[],"x":")", "y", R"("})"), up_to_date, ""},
    };
    server.put_file("small", release_with("v0.5.1", json::array()).dump());
    server.set_routes({{latest_path, {{"body_file", "small"}}}});
    const Measured small = measure(s, program, {"update", "--check"});
    ASSERT_EQ(small.exit_code, 0) << small.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.body.size(), cap);
        server.put_file("body", c.body);
        server.set_routes({{latest_path, {{"body_file", "body"}}}});
        const Measured m = measure(s, program, {"update", "--check"});
        EXPECT_EQ(m.exit_code, c.err.empty() ? 0 : 1);
        EXPECT_EQ(m.out, c.out);
        EXPECT_EQ(m.err, c.err);
        EXPECT_LT(m.peak_kib - small.peak_kib, 64 * 1024) << "KiB at the peak: " << m.peak_kib;
    }
}

std::optional<fs::path> usable_strace() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const fs::path p = fs::path(dir) / "strace";
        if (::access(p.c_str(), X_OK) != 0) continue;
        // Some containers forbid tracing.
        const auto probe = tw::test::run(p, {"-o", "/dev/null", "--", "/bin/true"});
        if (probe.exit_code == 0) return p;
    }
    return std::nullopt;
}

// A real `tw update` killed (SIGKILL) by strace as it enters each link and rename in turn, that
// is before each change of the program folder: afterwards `tw` runs, `tw-gui` is there, and the
// next update finishes the job and clears what the dead one left, its staging folder included.
TEST(UpdateKill, AKilledUpdateLeavesProgramsThatRunAndTheNextUpdateFinishes) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    const auto strace = usable_strace();
    if (!strace) GTEST_SKIP() << "needs strace and the right to trace";
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    const std::string archive = release_archive(true);
    const std::string updated = "Desktop window updated. Reopen it to use the new version.\n";
    int kills = 0;
    for (const char* call : {"link", "rename"}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(fmt::format("killed entering {} number {}", call, n));
            ASSERT_LT(n, 10) << "the update never completes";
            Scene s(server);
            const fs::path program = s.copy_of_tw();
            s.place(s.bin, "tw-gui", "old window\n");
            publish(server, "v0.6.0", archive);
            // The leak checker of sanitizer builds can't work under a tracer.
            tw::test::RunOptions o = s.options({{"ASAN_OPTIONS", "detect_leaks=0"}});
            const auto killed =
                tw::test::run_in(s.sb, *strace,
                                 {"-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, n), "--",
                                  program.string(), "--db", s.sb.db().string(), "update"},
                                 o);
            if (killed.exit_code == 0 && killed.out.ends_with(updated)) break;  // past the last one
            ASSERT_TRUE(killed.signal == SIGKILL || killed.exit_code == 128 + SIGKILL)
                << killed.exit_code << " " << killed.out << killed.err;
            ++kills;

            const auto version = s.run(program, {"--version"});
            EXPECT_EQ(version.exit_code, 0) << version.err;
            EXPECT_TRUE(version.out == "tw 0.5.1\n" || version.out == "tw 0.6.0\n") << version.out;
            ASSERT_TRUE(fs::exists(s.bin / "tw-gui"));
            const std::string gui = read_file(s.bin / "tw-gui");
            EXPECT_TRUE(gui == "old window\n" || gui == "new window\n") << gui;

            // Killed before the program was replaced, the next update does it all; after, it has
            // nothing to do, and the window is whichever the kill left, whole.
            const bool was_replaced = version.out == "tw 0.6.0\n";
            const auto again = s.run(program, {"update"});
            EXPECT_EQ(again.exit_code, 0) << again.err;
            if (was_replaced) {
                EXPECT_EQ(again.out, "Current version: 0.6.0\nYou're up to date.\n");
            } else {
                EXPECT_TRUE(again.out.ends_with(updated)) << again.out;
            }
            EXPECT_EQ(read_file(s.bin / "tw-gui"), was_replaced ? gui : "new window\n");
            EXPECT_TRUE(fs::is_empty(s.sb.tmp())) << "a staging folder is left";
            const auto last = s.run(program, {"--version"});
            EXPECT_EQ(last.out, "tw 0.6.0\n");
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(s.bin)) names.insert(e.path().filename().string());
            EXPECT_EQ(names, (std::set<std::string>{"tw", "tw-gui"}));
        }
    }
    EXPECT_GT(kills, 0);
}

// A staged program that writes its pid to $STAGED_PID_FILE and then never ends.
const std::string waits_for_ever = "#!/bin/sh\necho $$ > \"$STAGED_PID_FILE\"\nexec sleep 600\n";

// The update killed while it waits for the staged program's version: the next update removes the
// staging folder it left.
TEST(UpdateStaging, TheStagingFolderOfAKilledUpdateIsRemovedByTheNext) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    const fs::path mark = s.sb.root() / "staged.pid";
    publish(server, "v0.6.0", tw::test::make_zip({{"tw", waits_for_ever}}));

    auto child = s.spawn_update(program, {{"STAGED_PID_FILE", mark.string()}});
    for (int i = 0; i < 600 && !(fs::exists(mark) && read_file(mark).ends_with("\n")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(mark)) << "the staged program never ran";
    const pid_t staged = std::stoi(read_file(mark));
    const fs::path left = s.sb.tmp() / fmt::format("tw-update-{}", child.pid());
    child.signal(SIGKILL);
    (void)child.wait();
    ::kill(staged, SIGKILL);
    ASSERT_TRUE(fs::is_directory(left));

    publish(server, "v0.6.0", release_archive(false));
    const auto r = s.run(program, {"update"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(s.sb.tmp())) << left << " is left";
}

TEST(UpdateStaging, AStagedProgramThatNeverAnswersIsStopped) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    s.place(s.bin, "tw-gui", "old window\n");
    const auto before = folder_state(s.bin);
    const fs::path mark = s.sb.root() / "staged.pid";
    const std::string archive = tw::test::make_zip({{"tw", waits_for_ever}});
    publish(server, "v0.6.0", archive);

    tw::test::RunOptions o = s.options({{"STAGED_PID_FILE", mark.string()}});
    o.timeout = std::chrono::seconds(60);
    const auto r = tw::test::run_tw(s.sb, program, {"--db", s.sb.db().string(), "update"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, current + "Update available: 0.5.1 -> 0.6.0\nDownloading tw-v0.6.0-linux-x86_64.zip...\n" +
                         checksum_ok(archive));
    EXPECT_EQ(r.err, "tw: the downloaded program won't run: it didn't answer `--version` within 10 s\n");
    EXPECT_EQ(folder_state(s.bin), before);
    EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
    ASSERT_TRUE(fs::exists(mark));
    const pid_t staged = std::stoi(read_file(mark));
    if (is_running(staged)) {
        ADD_FAILURE() << "the staged program still runs";
        ::kill(staged, SIGKILL);
    }
}

// Without a network the check says so and changes nothing.
TEST(UpdateCheck, OfflineTheCheckSaysItCouldNotReachGitHub) {
    SKIP_WITHOUT_TEST_ENDPOINTS();
    ReleaseServer server;
    ASSERT_TRUE(server.up());
    Scene s(server);
    const fs::path program = s.copy_of_tw();
    const auto before = folder_state(s.bin);
    // Nothing listens on port 1 of this machine.
    const auto r = s.run(program, {"update", "--check"}, {{"TW_TEST_API_HOST", "127.0.0.1:1"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, current);
    EXPECT_TRUE(r.err.starts_with("tw: couldn't reach GitHub: ")) << r.err;
    EXPECT_EQ(folder_state(s.bin), before);
    EXPECT_TRUE(fs::is_empty(s.sb.tmp()));
    EXPECT_FALSE(fs::exists(s.sb.db()));
}

}  // namespace
