#include "e2e.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "tw/platform/process_facts.h"

namespace tw::test {

std::filesystem::path tw_exe() { return TW_EXE; }

RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts) {
    return run_in(sb, tw_exe(), args, std::move(opts));
}

RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts) {
    return run_in(sb, exe, args, std::move(opts));
}

std::optional<RunResult> run_on_small_disk(const Sandbox& sb, const std::filesystem::path& dir, const std::string& size,
                                           const std::string& script) {
    constexpr int no_mount = 99;
    std::filesystem::create_directories(dir);
    RunOptions opts;
    opts.env = sb.env();
    opts.timeout = std::chrono::milliseconds(120'000);
    auto r = run("/usr/bin/unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 99\n" + script,
                                      "sh", size, dir.string()},
                 opts);
    if (r.exit_code == no_mount || (r.exit_code != 0 && r.out.empty() && r.err.find("unshare") != std::string::npos)) {
        return std::nullopt;
    }
    return r;
}

std::vector<pid_t> recorders_of(const std::filesystem::path& db) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc{} || end != name.data() + name.size()) continue;
        const std::string cmdline = tw::files::read_file(entry.path() / "cmdline").value_or("");
        std::vector<std::string> argv;
        for (std::size_t at = 0; at < cmdline.size();) {
            const auto nul = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, nul - at));
            at = nul == std::string::npos ? cmdline.size() : nul + 1;
        }
        const auto db_at = std::find(argv.begin(), argv.end(), "--db");
        if (db_at == argv.end() || db_at + 2 >= argv.end() || db_at[1] != db.string() || db_at[2] != "run") continue;
        const auto facts = tw::platform::read_process("/proc", static_cast<std::uint32_t>(pid));
        if (facts && facts->state != 'Z' && facts->state != 'X') out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

RecordersGuard::~RecordersGuard() {
    for (const pid_t pid : recorders_of(db_)) ::kill(pid, SIGKILL);
}

}  // namespace tw::test
