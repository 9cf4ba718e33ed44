#include "tw/platform/system_info.h"

#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "linux_files.h"
#include "tw/num.h"
#include "tw/platform/descriptor_budget.h"
#include "tw/text.h"

namespace tw::platform {

namespace lf = linux_files;

namespace {

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::uint64_t>(v) : 4096;
    }();
    return size;
}

// What /proc/<pid>/stat says about a process. The name lies between the first "(" and the last
// ")", since comm may itself hold spaces and parentheses.
struct StatFields {
    std::string_view name;
    std::uint64_t ppid = 0;
    std::uint64_t ticks = 0;  // utime + stime
    std::uint64_t start_time = 0;
    std::uint64_t rss_pages = 0;
};

std::optional<StatFields> parse_pid_stat(std::string_view text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    StatFields f;
    f.name = text.substr(open + 1, close - open - 1);
    const char* p = text.data() + close + 1;
    const char* end = text.data() + text.size();
    // Fields after the name are numbered from 3 (state).
    std::uint64_t utime = 0, stime = 0;
    for (int field = 3; field <= 24; ++field) {
        lf::skip_spaces(p, end);
        if (p >= end) return std::nullopt;
        std::uint64_t* target = nullptr;
        switch (field) {
            case 4: target = &f.ppid; break;
            case 14: target = &utime; break;
            case 15: target = &stime; break;
            case 22: target = &f.start_time; break;
            case 24: target = &f.rss_pages; break;
            default: break;
        }
        if (target != nullptr) {
            if (!lf::parse_u64(p, end, *target)) return std::nullopt;
        } else {
            lf::skip_field(p, end);
        }
    }
    f.ticks = sat_add(utime, stime);
    return f;
}

// "1234/stat" into out, without any allocation.
const char* pid_path(char (&out)[48], std::string_view pid, const char* leaf) {
    std::size_t n = std::min(pid.size(), sizeof out - 16);
    std::copy_n(pid.data(), n, out);
    out[n++] = '/';
    for (const char* l = leaf; *l != 0 && n + 1 < sizeof out; ++l) out[n++] = *l;
    out[n] = 0;
    return out;
}

std::optional<int> pid_of(std::string_view name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : name) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

struct SystemInfo::State {
    std::string root;
    std::vector<char> buf;
    std::vector<char> dirbuf;

    // processors
    lf::KeptFile stat_file;
    lf::KeptFile cpuinfo_file;
    std::vector<int> cpu_ids;
    std::vector<std::uint32_t> mhz;
    std::vector<lf::KeptFile> cur_freq;  // empty path where the processor has no cpufreq
    std::vector<double> cpuinfo_mhz;     // by processor id, as /proc/cpuinfo last said
    std::uint32_t cpuinfo_age = 0;       // refreshes since /proc/cpuinfo was read; 0: read it now
    bool have_totals = false;
    std::uint64_t prev_total = 0;
    std::uint64_t prev_idle = 0;
    double usage = 0;
    double ticks_per_cpu = 0;  // length of the latest processor interval, in ticks

    // memory
    lf::KeptFile meminfo_file;
    std::uint64_t mem_total = 0;
    std::uint64_t mem_avail = 0;
    std::uint64_t swap = 0;
    std::uint64_t swap_total = 0;

    // processes: cur/prev hold the table of this and of the previous refresh, sorted by pid.
    lf::Fd proc_dir;
    // Each process's stat and io stay open between refreshes: one pread instead of openat, read
    // and close. A descriptor outlives neither its process nor a reuse of its pid (the read fails).
    struct Extra {
        std::uint64_t ticks = 0;
        std::uint64_t ppid = 0;
        bool io_readable = true;
        lf::Fd stat_fd, io_fd;
    };
    std::vector<ProcessInfo> cur, prev;
    std::vector<Extra> cur_extra, prev_extra;
    std::size_t rows = 0;   // rows of cur filled so far in this refresh
    bool in_order = true;   // and in ascending pid order
    DescriptorBudget kept;  // how many stat and io files stay open

    // A parent that reaps a child takes the child's whole lifetime I/O into its own counters, so
    // what each vanished child was last seen with is held against its parent's next readings:
    // in the refresh that finds the child gone and in the one after (the parent may have been
    // read just before it reaped).
    struct Absorbed {
        int parent = 0;
        std::uint64_t parent_start = 0;
        std::uint64_t read = 0;
        std::uint64_t written = 0;
        int refreshes_left = 2;
    };
    std::vector<Absorbed> absorbed;

    void read_stat();
    void read_clocks();
    void read_cpuinfo();

    void read_processes();
    void read_process(std::string_view entry);
    std::optional<std::string_view> read_kept(DescriptorBudget::File kind, lf::Fd& fd, std::string_view entry,
                                              const char* leaf);
    std::pair<ProcessInfo&, Extra&> next_row(int pid);
    void read_io(std::string_view entry, ProcessInfo& p, Extra& x, const ProcessInfo* old, Extra* old_x);
    void close_unused();
    void sort_by_pid();
    void discount_reaped_children();
};

SystemInfo::SystemInfo(std::string root) : s_(std::make_unique<State>()) {
    s_->root = std::move(root);
    s_->stat_file = lf::KeptFile(lf::join_root(s_->root, "/proc/stat"));
    s_->cpuinfo_file = lf::KeptFile(lf::join_root(s_->root, "/proc/cpuinfo"), lf::Records::many);
    s_->meminfo_file = lf::KeptFile(lf::join_root(s_->root, "/proc/meminfo"));
    s_->proc_dir = lf::open_dir(lf::join_root(s_->root, "/proc"));
    s_->kept = DescriptorBudget(raise_descriptor_limit());
}

SystemInfo::~SystemInfo() = default;
SystemInfo::SystemInfo(SystemInfo&&) noexcept = default;
SystemInfo& SystemInfo::operator=(SystemInfo&&) noexcept = default;

void SystemInfo::State::read_stat() {
    auto text = stat_file.read(buf);
    if (!text) {
        cpu_ids.clear();
        usage = 0;
        ticks_per_cpu = 0;
        return;
    }
    const char* p = text->data();
    const char* end = p + text->size();
    std::uint64_t total = 0, idle = 0;
    bool got_total = false;
    std::size_t n = 0;
    bool ids_changed = false;
    // The cpu lines come first; the aggregate "cpu " line, then one "cpuN " per processor.
    while (p + 3 < end && p[0] == 'c' && p[1] == 'p' && p[2] == 'u') {
        p += 3;
        if (*p == ' ') {
            // user nice system idle iowait irq softirq steal; guest time is already in user.
            std::uint64_t v[8] = {};
            for (auto& x : v) {
                lf::skip_spaces(p, end);
                if (!lf::parse_u64(p, end, x)) break;
            }
            for (auto x : v) total = sat_add(total, x);
            idle = sat_add(v[3], v[4]);
            got_total = true;
        } else {
            std::uint64_t id = 0;
            if (lf::parse_u64(p, end, id) && id < 1u << 20) {
                if (n >= cpu_ids.size()) {
                    cpu_ids.push_back(static_cast<int>(id));
                    ids_changed = true;
                } else if (cpu_ids[n] != static_cast<int>(id)) {
                    cpu_ids[n] = static_cast<int>(id);
                    ids_changed = true;
                }
                ++n;
            }
        }
        lf::skip_line(p, end);
    }
    if (n != cpu_ids.size()) {
        cpu_ids.resize(n);
        ids_changed = true;
    }
    if (ids_changed || cur_freq.size() != n) {
        cpuinfo_age = 0;
        cur_freq.clear();
        cur_freq.reserve(n);
        for (int id : cpu_ids) {
            std::string path =
                lf::join_root(root, "/sys/devices/system/cpu/cpu" + std::to_string(id) + "/cpufreq/scaling_cur_freq");
            cur_freq.emplace_back(lf::exists(path) ? std::move(path) : std::string());
        }
    }

    usage = 0;
    ticks_per_cpu = 0;
    if (got_total) {
        if (have_totals && total >= prev_total && idle >= prev_idle) {
            const std::uint64_t dt = total - prev_total;
            const std::uint64_t di = std::min(idle - prev_idle, dt);
            if (dt > 0) {
                usage = std::clamp(100.0 * static_cast<double>(dt - di) / static_cast<double>(dt), 0.0, 100.0);
                ticks_per_cpu = static_cast<double>(dt) / static_cast<double>(std::max<std::size_t>(n, 1));
            }
        }
        prev_total = total;
        prev_idle = idle;
        have_totals = true;
    }
}

void SystemInfo::State::read_clocks() {
    const std::size_t n = cpu_ids.size();
    mhz.assign(n, 0);
    bool missing = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (cur_freq[i].path().empty()) {
            missing = true;
            continue;
        }
        auto text = cur_freq[i].read(buf);
        auto khz = text ? lf::parse_sysfs_int(*text) : std::nullopt;
        if (khz && *khz > 0) {
            mhz[i] = saturate_cast<std::uint32_t>(static_cast<double>(*khz / 1000));
        } else {
            missing = true;
        }
    }
    if (!missing) return;

    // Processors without cpufreq: the "cpu MHz" lines of /proc/cpuinfo, matched by processor id.
    // The kernel measures every processor for each read of that file, which costs more than the
    // rest of a sample, so it is read on every cpuinfo_every-th refresh and its figures stand in
    // between.
    const bool due = cpuinfo_age == 0;
    cpuinfo_age = (cpuinfo_age + 1) % cpuinfo_every;
    if (due) read_cpuinfo();
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::size_t>(cpu_ids[i]);
        if (mhz[i] == 0 && id < cpuinfo_mhz.size()) mhz[i] = saturate_cast<std::uint32_t>(cpuinfo_mhz[id]);
    }
}

void SystemInfo::State::read_cpuinfo() {
    cpuinfo_mhz.clear();
    auto text = cpuinfo_file.read(buf);
    if (!text) return;
    const char* p = text->data();
    const char* end = p + text->size();
    std::int64_t current = -1;
    auto value_after_colon = [&](const char* q, double& out) {
        while (q < end && *q != ':' && *q != '\n') ++q;
        if (q >= end || *q != ':') return false;
        ++q;
        lf::skip_spaces(q, end);
        return lf::parse_decimal(q, end, out);
    };
    while (p < end) {
        std::string_view line(p, static_cast<std::size_t>(end - p));
        if (line.starts_with("processor")) {
            double id = -1;
            current = value_after_colon(p, id) && id < (1 << 20) ? static_cast<std::int64_t>(id) : -1;
        } else if (line.starts_with("cpu MHz") && current >= 0) {
            double v = 0;
            if (value_after_colon(p, v)) {
                const auto idx = static_cast<std::size_t>(current);
                if (cpuinfo_mhz.size() <= idx) cpuinfo_mhz.resize(idx + 1, 0);
                cpuinfo_mhz[idx] = v;
            }
        }
        lf::skip_line(p, end);
    }
}

void SystemInfo::refresh_processors() {
    s_->read_stat();
    s_->read_clocks();
}

void SystemInfo::refresh_memory() {
    auto& s = *s_;
    auto text = s.meminfo_file.read(s.buf);
    if (!text) {
        s.mem_total = 0;
        s.mem_avail = 0;
        return;
    }
    auto kib = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto v = lf::keyed_u64(*text, key);
        if (!v) return std::nullopt;
        return sat_mul(*v, 1024);
    };
    s.mem_total = kib("MemTotal:").value_or(0);
    s.mem_avail = kib("MemAvailable:").or_else([&] { return kib("MemFree:"); }).value_or(0);
    if (s.mem_avail > s.mem_total) s.mem_avail = s.mem_total;
    // Linux overcommits, so "committed beyond RAM" says nothing; swap in use is what is swapped out.
    auto st = kib("SwapTotal:");
    auto sf = kib("SwapFree:");
    if (st && sf) {
        s.swap = *st > *sf ? *st - *sf : 0;
        s.swap_total = *st;
    }
}

void SystemInfo::State::read_processes() {
    std::swap(cur, prev);
    std::swap(cur_extra, prev_extra);
    rows = 0;
    in_order = true;
    kept.start_refresh(prev.size());
    if (!lf::list_dir(proc_dir.get(), dirbuf, [this](std::string_view entry) { read_process(entry); })) rows = 0;
    close_unused();
    if (!in_order) sort_by_pid();
    discount_reaped_children();
}

// One entry of /proc: a row of the table when it is a process whose stat can be read.
void SystemInfo::State::read_process(std::string_view entry) {
    const auto pid = pid_of(entry);
    if (!pid) return;
    auto it = std::lower_bound(prev.begin(), prev.end(), *pid, [](const ProcessInfo& a, int b) { return a.pid < b; });
    ProcessInfo* old = nullptr;
    Extra* old_x = nullptr;
    if (it != prev.end() && it->pid == *pid) {
        old = &*it;
        old_x = &prev_extra[static_cast<std::size_t>(it - prev.begin())];
    }

    lf::Fd stat_fd = old_x ? std::move(old_x->stat_fd) : lf::Fd();
    auto text = read_kept(DescriptorBudget::File::stat, stat_fd, entry, "stat");
    if (!text) return;
    auto f = parse_pid_stat(*text);
    if (!f) {
        kept.close(DescriptorBudget::File::stat, stat_fd);
        return;
    }

    auto [p, x] = next_row(*pid);
    p.pid = *pid;
    p.start_time = f->start_time;
    p.name.assign(f->name);
    p.resident = sat_mul(f->rss_pages, page_size());
    x.ticks = f->ticks;
    x.ppid = f->ppid;
    x.stat_fd = std::move(stat_fd);

    // The same pid with another start time is a new process and inherits nothing.
    if (old != nullptr && old->start_time != f->start_time) {
        old = nullptr;
        old_x = nullptr;
    }
    const std::uint64_t prev_ticks = old_x ? old_x->ticks : 0;
    const std::uint64_t dticks = x.ticks > prev_ticks ? x.ticks - prev_ticks : 0;
    p.cpu = ticks_per_cpu > 0 ? 100.0 * static_cast<double>(dticks) / ticks_per_cpu : 0.0;
    read_io(entry, p, x, old, old_x);
}

// Reads through the kept descriptor, else opens the file, and keeps it when the budget has room.
std::optional<std::string_view> SystemInfo::State::read_kept(DescriptorBudget::File kind, lf::Fd& fd,
                                                             std::string_view entry, const char* leaf) {
    if (fd.valid()) {
        if (auto t = lf::pread_all(fd.get(), buf)) return t;
        kept.close(kind, fd);
    }
    char path[48];
    lf::Fd fresh = lf::open_read_at(proc_dir.get(), pid_path(path, entry, leaf));
    if (!fresh.valid()) return std::nullopt;
    auto t = lf::pread_all(fresh.get(), buf);
    if (t) kept.keep(kind, fd, std::move(fresh));
    return t;
}

// The next row of the table, reused from an earlier refresh where there is one (its name keeps
// its storage).
std::pair<ProcessInfo&, SystemInfo::State::Extra&> SystemInfo::State::next_row(int pid) {
    if (rows == cur.size()) {
        cur.emplace_back();
        cur_extra.emplace_back();
    }
    if (rows > 0 && cur[rows - 1].pid >= pid) in_order = false;
    ++rows;
    return {cur[rows - 1], cur_extra[rows - 1]};
}

// The process's storage transfers; old and old_x are its row of the previous refresh, null for a
// process seen for the first time.
void SystemInfo::State::read_io(std::string_view entry, ProcessInfo& p, Extra& x, const ProcessInfo* old,
                                Extra* old_x) {
    p.prev_read_bytes = old ? old->read_bytes : 0;
    p.prev_written_bytes = old ? old->written_bytes : 0;
    p.read_bytes = 0;
    p.written_bytes = 0;
    // A process whose counters we may not read (another user's) counts as 0 bytes; it is not
    // tried again, so a later success cannot pass its whole history off as one interval.
    x.io_readable = old_x ? old_x->io_readable : true;
    x.io_fd = old_x ? std::move(old_x->io_fd) : lf::Fd();
    kept.carry_io(x.io_fd);
    if (!x.io_readable) return;
    auto io = read_kept(DescriptorBudget::File::io, x.io_fd, entry, "io");
    auto rb = io ? lf::keyed_u64(*io, "read_bytes:") : std::nullopt;
    auto wb = io ? lf::keyed_u64(*io, "write_bytes:") : std::nullopt;
    if (rb && wb) {
        p.read_bytes = *rb;
        p.written_bytes = *wb;
        return;
    }
    x.io_readable = false;
    kept.close(DescriptorBudget::File::io, x.io_fd);
    p.prev_read_bytes = 0;
    p.prev_written_bytes = 0;
}

// Closes what this refresh did not take over: the rows it did not fill (every row when /proc
// could not be listed) and whatever is left of the previous table, whose processes have exited.
void SystemInfo::State::close_unused() {
    for (std::size_t i = rows; i < cur_extra.size(); ++i) {
        kept.close_leftover(cur_extra[i].stat_fd);
        kept.close_leftover(cur_extra[i].io_fd);
    }
    cur.resize(rows);
    cur_extra.resize(rows);
    for (auto& x : prev_extra) {
        kept.close_leftover(x.stat_fd);
        kept.close_leftover(x.io_fd);
    }
}

void SystemInfo::State::sort_by_pid() {
    std::vector<std::size_t> order(rows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cur[a].pid < cur[b].pid; });
    std::vector<ProcessInfo> c;
    std::vector<Extra> e;
    c.reserve(rows);
    e.reserve(rows);
    for (auto i : order) {
        c.push_back(std::move(cur[i]));
        e.push_back(std::move(cur_extra[i]));
    }
    cur = std::move(c);
    cur_extra = std::move(e);
}

void SystemInfo::State::discount_reaped_children() {
    const auto find = [](std::vector<ProcessInfo>& table, std::uint64_t pid) -> ProcessInfo* {
        auto it = std::lower_bound(table.begin(), table.end(), pid, [](const ProcessInfo& a, std::uint64_t b) {
            return static_cast<std::uint64_t>(a.pid) < b;
        });
        return it != table.end() && static_cast<std::uint64_t>(it->pid) == pid ? &*it : nullptr;
    };
    // Both tables are sorted by pid here.
    for (std::size_t i = 0; i < prev.size(); ++i) {
        const ProcessInfo& old = prev[i];
        if (old.read_bytes == 0 && old.written_bytes == 0) continue;  // nothing to hand on
        const ProcessInfo* now = find(cur, static_cast<std::uint64_t>(old.pid));
        if (now != nullptr && now->start_time == old.start_time) continue;  // still running
        const ProcessInfo* parent = find(prev, prev_extra[i].ppid);
        if (parent == nullptr) continue;
        absorbed.push_back({parent->pid, parent->start_time, old.read_bytes, old.written_bytes});
    }
    for (auto& a : absorbed) {
        ProcessInfo* p = find(cur, static_cast<std::uint64_t>(a.parent));
        if (p == nullptr || p->start_time != a.parent_start) {
            a.refreshes_left = 0;  // the parent is gone too
            continue;
        }
        // The baseline moves up by what the child brought along, so the parent's own transfers
        // are what is left of its rise.
        const auto take = [](std::uint64_t now, std::uint64_t& base, std::uint64_t& owed) {
            const std::uint64_t rise = now > base ? now - base : 0;
            const std::uint64_t t = std::min(rise, owed);
            base += t;
            owed -= t;
        };
        take(p->read_bytes, p->prev_read_bytes, a.read);
        take(p->written_bytes, p->prev_written_bytes, a.written);
        --a.refreshes_left;
    }
    std::erase_if(absorbed, [](const Absorbed& a) { return a.refreshes_left <= 0 || (a.read == 0 && a.written == 0); });
}

void SystemInfo::refresh_processes() { s_->read_processes(); }

std::span<const std::uint32_t> SystemInfo::cpu_mhz() const { return s_->mhz; }
double SystemInfo::cpu_usage() const { return s_->usage; }
std::uint64_t SystemInfo::total_memory() const { return s_->mem_total; }
std::uint64_t SystemInfo::available_memory() const { return s_->mem_avail; }
std::uint64_t SystemInfo::swap_used() const { return s_->swap; }
std::uint64_t SystemInfo::swap_total() const { return s_->swap_total; }
std::span<const ProcessInfo> SystemInfo::processes() const { return s_->cur; }

std::optional<std::uint64_t> process_resident_bytes(int pid, const std::string& root) {
    std::vector<char> buf;
    auto text = lf::read_file(lf::join_root(root, "/proc/" + std::to_string(pid) + "/stat"), buf);
    if (!text) return std::nullopt;
    auto f = parse_pid_stat(*text);
    if (!f) return std::nullopt;
    return sat_mul(f->rss_pages, page_size());
}

}  // namespace tw::platform
