// `tw update` end to end: the built program against the local release server, in a scratch home,
// replacing a copy of itself with a real program of the next version.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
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
    tw::test::Child spawn_update(const fs::path& exe) const {
        EnvChanges env = sb.env();
        for (const auto& [k, v] : this->env()) env[k] = v;
        tw::test::RunOptions o;
        o.env = env;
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

}  // namespace
