#include "fix_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tw/files.h"
#include "tw/platform/process_facts.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace fs = std::filesystem;

namespace {

constexpr int cap_sys_nice = 23;

fs::path proc_dir(std::uint32_t pid) { return fs::path("/proc") / fmt::format("{}", pid); }

std::optional<int> parse_int(std::string_view s) {
    int v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits an int: "12a", an empty string and an overflowing
    // value all give nullopt.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The thread ids of the process, as /proc lists them now.
std::optional<std::vector<int>> threads_of(std::uint32_t pid) {
    std::error_code ec;
    fs::directory_iterator it(proc_dir(pid) / "task", ec);
    if (ec) return std::nullopt;
    std::vector<int> tids;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) return std::nullopt;
        if (auto tid = parse_int(it->path().filename().native())) tids.push_back(*tid);
    }
    return tids;
}

bool has_cap_sys_nice() {
    // The kernel checks this capability in the initial user namespace; inside another one the
    // effective set promises what the kernel will not grant.
    const auto map = files::read_file("/proc/self/uid_map");
    if (!map) return false;
    std::vector<std::string_view> words;
    std::string_view rest = *map;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t\n");
        words.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // The initial namespace maps the whole id range onto itself in a single line. A shifted or
    // shorter map, or one with several ranges, yields other words and counts as not having the
    // capability.
    if (words != std::vector<std::string_view>{"0", "0", "4294967295"}) return false;

    const auto status = files::read_file("/proc/self/status");
    if (!status) return false;
    // The leading line break ties the match to the start of a line; with it the label is 8
    // characters long, which is the offset skipped below.
    const auto at = status->find("\nCapEff:");
    if (at == std::string::npos) return false;
    std::string_view hex = std::string_view(*status).substr(at + 8);
    // When only blanks follow, the search gives npos and min turns it into the full length,
    // leaving an empty text that from_chars rejects.
    hex.remove_prefix(std::min(hex.find_first_not_of(" \t"), hex.size()));
    std::uint64_t caps = 0;
    const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), caps, 16);
    if (r.ec != std::errc()) return false;
    // Bit 23 is the mask 0x800000, so an effective set of 0x800000 passes and 0x400000 does not.
    return (caps >> cap_sys_nice) & 1U;
}

// Kernel threads belong to root but to no user: flag PF_KTHREAD, the 9th field of stat.
bool kernel_thread(std::uint32_t pid) {
    constexpr std::uint64_t pf_kthread = 0x00200000;
    const auto stat = files::read_file(proc_dir(pid) / "stat");
    if (!stat) return false;
    // The program name in parentheses may itself contain spaces and parentheses, so fields are
    // counted only after the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::string_view field;
    // The first field after the name is number 3. In "7 (a b) S 1 7 7 0 -1 64", i = 3 reads "S"
    // and i = 9 reads "64".
    for (int i = 3; i <= 9; ++i) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    std::uint64_t flags = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), flags);
    return r.ec == std::errc() && (flags & pf_kthread) != 0;
}

// `exited` also covers a pid that now names another program; `foreign` has the recorded name but
// belongs to another user or is a kernel thread.
enum class Presence { ours, exited, foreign };

// Whether `pid` is still the process recorded: alive, named `name`, and a process of this user
// (root included, but never a kernel thread).
Presence presence(std::uint32_t pid, std::string_view name) {
    const auto facts = platform::read_process("/proc", pid);
    if (!facts || facts->state == 'Z' || facts->state == 'X' || facts->state == 'x') return Presence::exited;
    if (!iequals_ascii(unicode::printable_utf8(facts->name), name)) return Presence::exited;
    if (facts->uid != ::getuid() || kernel_thread(pid)) return Presence::foreign;
    return Presence::ours;
}

// Sets every thread of the process, listing them again until no new one turns up (a thread
// started meanwhile by a thread not yet set would be missed otherwise). The ids set go to
// `done`. Returns 0, ESRCH when no thread was there, or the error of the first refusal.
int set_threads_nice(std::uint32_t pid, int nice, std::vector<int>& done) {
    std::vector<int> seen;
    // Threads 10 and 11 are set in the first pass; if 12 appears meanwhile, the second pass sets
    // it and the third finds nothing new and stops. The limit of 16 ends the loop for a process
    // that keeps starting threads.
    for (int pass = 0; pass < 16; ++pass) {
        const auto tids = threads_of(pid);
        if (!tids) break;
        bool fresh = false;
        for (const int tid : *tids) {
            if (std::find(seen.begin(), seen.end(), tid) != seen.end()) continue;
            // Noted before the call, so a thread that ended is not tried again and does not count
            // as new in the next pass.
            seen.push_back(tid);
            fresh = true;
            // Given a thread id, Linux changes that one thread and not its whole process.
            if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
                if (errno == ESRCH) continue;  // that thread ended
                return errno;
            }
            done.push_back(tid);
        }
        if (!fresh) break;
    }
    return done.empty() ? ESRCH : 0;
}

}  // namespace

std::optional<int> process_nice(std::uint32_t pid) {
    const auto tids = threads_of(pid);
    if (!tids || tids->empty()) return std::nullopt;
    std::optional<int> shared;
    for (const int tid : *tids) {
        // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a
        // failure.
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (n == -1 && errno != 0) {
            if (errno == ESRCH) continue;
            return std::nullopt;
        }
        // Threads at 0 and 10 have no single value that a record could restore, so the process
        // counts as unreadable.
        if (shared && *shared != n) return std::nullopt;
        shared = n;
    }
    // Still empty when every listed thread ended before it could be read.
    return shared;
}

std::optional<std::uint64_t> nice_limit(std::uint32_t pid) {
    struct rlimit lim {};
    if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NICE, nullptr, &lim) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

bool can_raise_to(std::uint32_t pid, int nice) {
    if (has_cap_sys_nice()) return true;
    const auto lim = nice_limit(pid);
    return lim && (*lim == RLIM_INFINITY || limit_to_raise_to(nice) <= *lim);
}

PriorityScan scan_priority(std::span<const platform::ProcessInfo> snapshot, std::string_view name) {
    PriorityScan out;
    for (const auto& p : snapshot) {
        if (p.pid <= 0 || !iequals_ascii(unicode::printable_utf8(p.name), name)) continue;
        const auto pid = static_cast<std::uint32_t>(p.pid);
        if (presence(pid, name) != Presence::ours || process_nice(pid) != normal_nice) continue;
        if (can_raise_to(pid, normal_nice)) {
            out.lowerable.emplace_back(pid, normal_nice);
        } else if (out.stuck++ == 0) {
            out.stuck_limit = nice_limit(pid);
        }
    }
    return out;
}

Outcome lower_priority(std::uint32_t pid, std::string_view name, int old_nice) {
    switch (presence(pid, name)) {
        case Presence::exited: return Outcome::exited;
        case Presence::foreign: return Outcome::refused;
        case Presence::ours: break;
    }
    if (process_nice(pid) != old_nice || !can_raise_to(pid, old_nice)) return Outcome::refused;
    std::vector<int> done;
    const int err = set_threads_nice(pid, lowered_nice, done);
    if (err == 0) return Outcome::changed;
    for (const int tid : done) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), old_nice);
    return err == ESRCH ? Outcome::exited : Outcome::refused;
}

Outcome restore_priority(std::uint32_t pid, std::string_view name, int old_nice) {
    switch (presence(pid, name)) {
        case Presence::exited:
        case Presence::foreign: return Outcome::exited;  // the pid names some other process now
        case Presence::ours: break;
    }
    std::vector<int> done;
    const int err = set_threads_nice(pid, old_nice, done);
    if (err == 0) return Outcome::changed;
    return err == ESRCH ? Outcome::exited : Outcome::refused;
}

}  // namespace tw::fix
