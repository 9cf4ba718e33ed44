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
    std::uint64_t ticks = 0;  // utime + stime
    std::uint64_t start_time = 0;
    std::uint64_t rss_pages = 0;
    std::uint64_t threads = 0;
    // The page faults and CPU time of the children it has reaped, summed: the kernel adds them
    // when it adds a reaped child's I/O to the parent's, so while this stands still no child's
    // I/O came in.
    std::uint64_t reaped = 0;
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
    std::uint64_t children[4] = {};  // cminflt, cmajflt, cutime, cstime
    for (int field = 3; field <= 24; ++field) {
        lf::skip_spaces(p, end);
        if (p >= end) return std::nullopt;
        std::uint64_t* target = nullptr;
        switch (field) {
            case 11: target = &children[0]; break;
            case 13: target = &children[1]; break;
            case 14: target = &utime; break;
            case 15: target = &stime; break;
            case 16: target = &children[2]; break;
            case 17: target = &children[3]; break;
            case 20: target = &f.threads; break;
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
    for (auto c : children) f.reaped = sat_add(f.reaped, c);
    return f;
}

// "1234/stat", or "1234/task/1235/io" with a thread, into out, without any allocation.
using ProcPath = char[64];
const char* pid_path(ProcPath& out, std::string_view pid, const char* leaf, std::string_view tid = {}) {
    std::size_t n = 0;
    const auto put = [&](std::string_view part) {
        const std::size_t k = std::min(part.size(), sizeof out - 1 - n);
        std::copy_n(part.data(), k, out + n);
        n += k;
    };
    put(pid.substr(0, 10));
    if (!tid.empty()) {
        put("/task/");
        put(tid.substr(0, 10));
    }
    put("/");
    put(leaf);
    out[n] = 0;
    return out;
}

// Read and written bytes of an io file.
struct Transfers {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

std::optional<Transfers> parse_io(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto rb = lf::keyed_u64(*text, "read_bytes:");
    auto wb = lf::keyed_u64(*text, "write_bytes:");
    if (!rb || !wb) return std::nullopt;
    return Transfers{*rb, *wb};
}

Transfers operator+(Transfers a, Transfers b) { return {sat_add(a.read, b.read), sat_add(a.written, b.written)}; }
// What b rose by since a, each count on its own; 0 where it went down.
Transfers rise(Transfers a, Transfers b) {
    return {b.read > a.read ? b.read - a.read : 0, b.written > a.written ? b.written - a.written : 0};
}
Transfers larger(Transfers a, Transfers b) { return {std::max(a.read, b.read), std::max(a.written, b.written)}; }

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
        bool io_readable = true;
        bool io_fd_whole = false;  // io_fd is /proc/<pid>/io, else the main thread's own io
        lf::Fd stat_fd, io_fd;
        // What this refresh read, for the next one to measure from: the whole process's io
        // counts, with the reaped children's counter as it was when they were read, and the
        // counts of its live threads' own, summed.
        std::optional<Transfers> whole;
        std::uint64_t reaped_before_whole = 0;
        std::optional<Transfers> threads;
    };
    std::vector<ProcessInfo> cur, prev;
    std::vector<Extra> cur_extra, prev_extra;
    std::size_t rows = 0;       // rows of cur filled so far in this refresh
    bool in_order = true;       // and in ascending pid order
    DescriptorBudget kept;      // how many stat and io files stay open
    std::vector<char> taskbuf;  // the listing of one process's threads, inside the listing of /proc

    void read_stat();
    void read_clocks();
    void read_cpuinfo();

    void read_processes();
    void read_process(std::string_view entry);
    std::optional<std::string_view> read_kept(DescriptorBudget::File kind, lf::Fd& fd, const char* rel);
    std::pair<ProcessInfo&, Extra&> next_row(int pid);
    void read_io(std::string_view entry, const StatFields& f, ProcessInfo& p, Extra& x, const ProcessInfo* old,
                 const Extra* old_x, std::optional<Transfers> whole_first);
    std::optional<Transfers> read_io_file(std::string_view entry, Extra& x, bool whole, bool keep);
    std::optional<std::uint64_t> reaped_now(std::string_view entry, const ProcessInfo& p, Extra& x);
    std::optional<Transfers> read_threads(std::string_view entry);
    void close_unused();
    void sort_by_pid();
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

    // A process read through its whole io file last time is read there before its stat, so that
    // the reaped children's counter in the stat is read after the io (read_io).
    lf::Fd io_fd;
    std::optional<Transfers> whole_first;
    ProcPath path;
    if (old_x != nullptr) {
        io_fd = std::move(old_x->io_fd);
        kept.carry_io(io_fd);
        if (old_x->io_readable && old_x->io_fd_whole) {
            whole_first = parse_io(read_kept(DescriptorBudget::File::io, io_fd, pid_path(path, entry, "io")));
        }
    }

    lf::Fd stat_fd = old_x ? std::move(old_x->stat_fd) : lf::Fd();
    auto text = read_kept(DescriptorBudget::File::stat, stat_fd, pid_path(path, entry, "stat"));
    auto f = text ? parse_pid_stat(*text) : std::nullopt;
    if (!f) {
        kept.close(DescriptorBudget::File::stat, stat_fd);
        kept.close(DescriptorBudget::File::io, io_fd);
        return;
    }

    auto [p, x] = next_row(*pid);
    p.pid = *pid;
    p.start_time = f->start_time;
    p.name.assign(f->name);
    p.resident = sat_mul(f->rss_pages, page_size());
    x.ticks = f->ticks;
    x.stat_fd = std::move(stat_fd);

    // The same pid with another start time is a new process and inherits nothing.
    if (old != nullptr && old->start_time != f->start_time) {
        old = nullptr;
        old_x = nullptr;
        kept.close(DescriptorBudget::File::io, io_fd);
        whole_first.reset();
    }
    const std::uint64_t prev_ticks = old_x ? old_x->ticks : 0;
    const std::uint64_t dticks = x.ticks > prev_ticks ? x.ticks - prev_ticks : 0;
    p.cpu = ticks_per_cpu > 0 ? 100.0 * static_cast<double>(dticks) / ticks_per_cpu : 0.0;
    x.io_fd = std::move(io_fd);
    read_io(entry, *f, p, x, old, old_x, whole_first);
}

// Reads through the kept descriptor, else opens the file, and keeps it when the budget has room.
std::optional<std::string_view> SystemInfo::State::read_kept(DescriptorBudget::File kind, lf::Fd& fd, const char* rel) {
    if (fd.valid()) {
        if (auto t = lf::pread_all(fd.get(), buf)) return t;
        kept.close(kind, fd);
    }
    lf::Fd fresh = lf::open_read_at(proc_dir.get(), rel);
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

// The process's own storage transfers, never those of the children it reaped, which the kernel
// adds to /proc/<pid>/io (docs/design.md, "Each process's own I/O"). old and old_x are its row of
// the previous refresh, null for a process seen for the first time; x.io_fd is the io descriptor
// it carried over, and whole_first what its whole io file read before its stat.
void SystemInfo::State::read_io(std::string_view entry, const StatFields& f, ProcessInfo& p, Extra& x,
                                const ProcessInfo* old, const Extra* old_x, std::optional<Transfers> whole_first) {
    const Transfers before = old ? Transfers{old->read_bytes, old->written_bytes} : Transfers{};
    p.prev_read_bytes = before.read;
    p.prev_written_bytes = before.written;
    p.read_bytes = before.read;
    p.written_bytes = before.written;
    // A process whose counters we may not read (another user's) counts as 0 bytes; it is not
    // tried again, so a later success cannot pass its whole history off as one interval.
    x.io_readable = old_x ? old_x->io_readable : true;
    x.io_fd_whole = old_x ? old_x->io_fd_whole : false;
    x.whole.reset();
    x.threads.reset();
    const Extra* last = old_x;
    const auto unreadable = [&] {
        x.io_readable = false;
        kept.close(DescriptorBudget::File::io, x.io_fd);
        x.whole.reset();
        x.threads.reset();
        p.read_bytes = p.written_bytes = p.prev_read_bytes = p.prev_written_bytes = 0;
    };
    if (!x.io_readable) return unreadable();

    // One thread: its own file is the process's own I/O. With more, the whole process's file,
    // and once more for a process that has just lost its threads, as what they did is only there.
    // When the reaped children's counter is the same from before the previous reading of the whole
    // file to after this one, no child came in between. A process read through its whole file
    // last time was read there before its stat, the others after it.
    const bool single = f.threads <= 1;
    std::optional<std::uint64_t> reaped_after;
    if (whole_first) {
        x.whole = whole_first;
        reaped_after = f.reaped;
    } else if (!single) {
        x.whole = read_io_file(entry, x, true, true);
        // Only a process seen for the first time is told by it: it counts everything when it has
        // never reaped.
        if (x.whole && !old) reaped_after = reaped_now(entry, p, x);
    }
    x.reaped_before_whole = f.reaped;
    if (single) x.threads = read_io_file(entry, x, false, true);
    if (!(single ? x.threads : x.whole)) return unreadable();
    const bool whole_exact = x.whole && last && last->whole && reaped_after == last->reaped_before_whole;
    const bool never_reaped = !old && reaped_after == 0;
    if (!single && !whole_exact && !never_reaped) {
        x.threads = read_threads(entry);
        // Read before the stat, the count may hold a child reaped since; the next refresh
        // measures from one read after it.
        if (whole_first) x.whole = read_io_file(entry, x, true, true);
    }

    Transfers own = before;
    if (whole_exact) {
        own = before + rise(*last->whole, *x.whole);
    } else if (!old) {
        own = never_reaped ? *x.whole : x.threads.value_or(Transfers{});
    } else if (x.threads && last->threads) {
        // Exact but for what threads that ended meanwhile did since the previous reading.
        own = before + rise(*last->threads, *x.threads);
    } else if (x.threads) {
        // Its threads have done at least what the live ones did.
        own = larger(before, *x.threads);
    }
    p.read_bytes = own.read;
    p.written_bytes = own.written;
    if (single) x.whole.reset();  // read once on losing its threads, not from now on
}

// The whole process's io file, or its main thread's own, through the kept descriptor when `keep`
// (the one file the process is read through from now on).
std::optional<Transfers> SystemInfo::State::read_io_file(std::string_view entry, Extra& x, bool whole, bool keep) {
    ProcPath path;
    const char* rel = whole ? pid_path(path, entry, "io") : pid_path(path, entry, "io", entry);
    if (!keep) return parse_io(lf::read_file_at(proc_dir.get(), rel, buf));
    if (x.io_fd_whole != whole) {
        kept.close(DescriptorBudget::File::io, x.io_fd);
        x.io_fd_whole = whole;
    }
    return parse_io(read_kept(DescriptorBudget::File::io, x.io_fd, rel));
}

// The reaped children's counter once more, after the whole process's io was read; absent when the
// process has gone or its pid names another one by now.
std::optional<std::uint64_t> SystemInfo::State::reaped_now(std::string_view entry, const ProcessInfo& p, Extra& x) {
    ProcPath path;
    auto text = read_kept(DescriptorBudget::File::stat, x.stat_fd, pid_path(path, entry, "stat"));
    auto f = text ? parse_pid_stat(*text) : std::nullopt;
    if (!f || f->start_time != p.start_time) return std::nullopt;
    return f->reaped;
}

// The own counts of the process's live threads, summed; absent when none could be read.
std::optional<Transfers> SystemInfo::State::read_threads(std::string_view entry) {
    ProcPath path;
    const lf::Fd task = lf::open_dir_at(proc_dir.get(), pid_path(path, entry, "task"));
    std::optional<Transfers> sum;
    const bool listed = lf::list_dir(task.get(), taskbuf, [&](std::string_view tid) {
        ProcPath io;
        if (auto t = parse_io(lf::read_file_at(proc_dir.get(), pid_path(io, entry, "io", tid), buf))) {
            sum = sum.value_or(Transfers{}) + *t;
        }
    });
    return listed ? sum : std::nullopt;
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
