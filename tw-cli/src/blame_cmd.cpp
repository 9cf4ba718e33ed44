/*
 * Builds the `tw blame` report from recorded samples and prints it. Both blame_text overloads feed
 * a BlameBuilder one sample at a time and then ask it once for the text; one takes samples from
 * memory, the other from a database scan. The builder keeps totals for the whole window and for
 * the parts before and after a cut one day before now. The share and memory sections use the whole
 * window, while usage_changes compares the two parts.
 */
#include "blame_cmd.h"

#include <algorithm>
#include <compare>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "columns.h"
#include "output.h"
#include "status.h"
#include "tw/db.h"
#include "tw/memory.h"
#include "tw/text.h"

namespace tw::cli {

namespace {

constexpr std::int64_t day_s = 86400;
constexpr std::size_t share_rows = 5;
constexpr std::size_t memory_rows = 5;
constexpr std::size_t growth_rows = 5;
constexpr std::size_t change_rows = 6;
constexpr double mib = 1048576.0;

// Largest first under the total order, so a NaN can never upset the sort.
bool larger(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::greater; }

// Local "%a %H:%M" with our own weekday names; empty when the time cannot be shown.
std::string weekday_time_text(std::int64_t ts) {
    // Both steps can fail: the time may not convert, and the weekday may have no name. Either way
    // `day` is empty, and the return below keeps tm from being read when it holds nothing.
    const auto tm = local_time(ts);
    const std::string_view day = tm ? weekday_name(tm->tm_wday) : std::string_view();
    if (day.empty()) return {};
    return fmt::format("{} {:02}:{:02}", day, tm->tm_hour, tm->tm_min);
}

// One ranking by share. The member pointer picks the BlameRow column to rank, and total is what
// counts as 100%; it may exceed the sum of the rows, and the gap then shows up as "everything
// else".
struct ShareSection {
    std::string_view heading;
    double BlameRow::*value;
    double total;
    std::string (*detail)(double seconds);
};

void share_section(std::string& out, const ShareSection& s, std::span<const BlameRow> rows) {
    std::vector<const BlameRow*> candidates;
    for (const auto& r : rows) {
        // Drops zero values, and NaN too, since a comparison with NaN is false.
        if (r.*s.value > 0) candidates.push_back(&r);
    }
    // Pointers are sorted, so the caller's rows stay in place for the next section. Equal values
    // keep the order of the rows.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const BlameRow* a, const BlameRow* b) { return larger(a->*s.value, b->*s.value); });

    out += fmt::format("\n{}\n", s.heading);
    // Written as a negation so that a NaN total also stops here, before it is used as a divisor.
    if (candidates.empty() || !(s.total > 0)) {
        out += "  (nothing to report)\n";
        return;
    }
    double printed = 0;
    for (std::size_t i = 0; i < candidates.size() && i < share_rows; ++i) {
        const double v = candidates[i]->*s.value;
        printed += v;
        out += fmt::format("  {} {:>5.0f}%   {}\n", pad_right(candidates[i]->name, 28), v / s.total * 100, s.detail(v));
    }
    // With a total of 200 s and 150 s printed, the rest is 25% and gets a line. A rest under 5% is
    // left out, as is a negative one when the rows add up to more than the total.
    const double rest = (1 - printed / s.total) * 100;
    if (rest >= 5) {
        out += fmt::format("  {} {:>5.0f}%   (smaller programs, and things not recorded)\n",
                           pad_right("everything else", 28), rest);
    }
}

std::string heat_detail(double s) { return fmt::format("about {} of heat", short_duration_text(s)); }
std::string cpu_detail(double s) { return fmt::format("{} of full-CPU time", short_duration_text(s)); }

// Unlike the share sections this has no filter, so programs with 0 MB can be listed, and without
// rows only the heading appears.
void memory_holders(std::string& out, std::span<const BlameRow> rows) {
    out += "\nWho holds the most memory (average while running):\n";
    std::vector<const BlameRow*> sorted;
    sorted.reserve(rows.size());
    for (const auto& r : rows) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const BlameRow* a, const BlameRow* b) { return larger(a->mem_mb, b->mem_mb); });
    for (std::size_t i = 0; i < sorted.size() && i < memory_rows; ++i) {
        out += fmt::format("  {} {:>6.0f} MB\n", pad_right(sorted[i]->name, 28), sorted[i]->mem_mb);
    }
}

// Takes the list by value because it sorts it. The order is by megabytes gained, not by the hourly
// rate that is printed.
void growing_memory(std::string& out, std::vector<MemoryGrowth> found) {
    out += "\nMemory that keeps growing (possible leaks):\n";
    std::stable_sort(found.begin(), found.end(), [](const MemoryGrowth& a, const MemoryGrowth& b) {
        return larger(a.end - a.start, b.end - b.start);
    });

    if (found.empty()) {
        out += "  None. No program's memory climbed steadily for an hour or more.\n";
        return;
    }
    for (std::size_t i = 0; i < found.size() && i < growth_rows; ++i) {
        const auto& g = found[i];
        // Converted before subtracting, so the difference can't overflow the integer type.
        const double span_s = static_cast<double>(g.to_ts) - static_cast<double>(g.from_ts);
        // 200 MB to 500 MB over 7200 s is 300 / 2, or 150 MB an hour. The tiny floor prevents a
        // division by zero when both times are equal.
        const double rate = (g.end - g.start) / std::max(span_s / 3600, 0.000000001);
        out += fmt::format("  {} {:.0f} MB -> {:.0f} MB over {} (about {:.0f} MB an hour), since {}\n",
                           pad_right(g.name, 28), g.start, g.end, short_duration_text(span_s), rate,
                           weekday_time_text(g.from_ts));
    }
    out += "  Restarting a leaking program gives the memory back. If it keeps happening, check for an update.\n";
}

void what_got_heavier(std::string& out, const BlameReport& recent, const BlameReport& older) {
    out += "\nWhat got heavier in the last 24 hours, compared with before:\n";
    // Short recordings would make the averages jumpy, so each side needs its own minimum: 600 s of
    // recent data and 3600 s of older data.
    if (recent.covered_s < 600 || older.covered_s < 3600) {
        out += "  (need at least an hour of older recording and 10 minutes from today to compare)\n";
        return;
    }
    const auto changes = usage_changes(recent, older);
    if (changes.empty()) out += "  Nothing stands out. Usage looks the same as before.\n";
    for (std::size_t i = 0; i < changes.size() && i < change_rows; ++i) {
        const auto& c = changes[i];
        switch (c.kind) {
            case UsageChange::Kind::appeared:
                out += fmt::format("  NEW      {} appeared and averages {:.0f}% of the CPU\n", c.name, c.new_value);
                break;
            case UsageChange::Kind::cpu_up:
                out += fmt::format("  CPU UP   {}: {:.0f}% -> {:.0f}% of the CPU\n", c.name, c.old_value, c.new_value);
                break;
            case UsageChange::Kind::memory:
                out += fmt::format("  MEMORY   {}: {:.0f} MB -> {:.0f} MB\n", c.name, c.old_value, c.new_value);
                break;
        }
    }
}

// The whole report built in one pass over the samples, in ascending ts order: the reports of the
// whole window and of its two parts and the memory of each program take each sample as it
// comes, so nothing grows with the number of samples but the packed memory points.
class BlameBuilder {
public:
    // A sample taken exactly at the cut counts as recent, since add sends only earlier ones to
    // older_.
    explicit BlameBuilder(std::int64_t now) : cut_(now - day_s) {}

    void add(const Sample& s) {
        // Samples in a row mostly list the same programs in the same order (the database keeps
        // them by name), so a name is first compared with the one in its place last time.
        // A name keeps its id, so a remembered pair stays right whatever came in between.
        ids_.resize(s.procs.size());
        // seen_ never shrinks, so after a shorter sample the places beyond its end still hold
        // valid pairs for the next longer one. The first branch runs only when a sample has more
        // programs than any before it.
        for (std::size_t k = 0; k < s.procs.size(); ++k) {
            const auto& p = s.procs[k];
            if (k == seen_.size()) {
                seen_.emplace_back(p.name, names_.id(p.name));
            } else if (seen_[k].first != p.name) {
                seen_[k] = {p.name, names_.id(p.name)};
            }
            const std::uint32_t id = seen_[k].second;
            ids_[k] = id;
            // growth_ is indexed by id, which relies on new ids coming in sequence from 0: an id
            // equal to the size is a program met for the first time. Skipping this step for one
            // would leave later ids pointing at the wrong tracker.
            if (id == growth_.size()) growth_.emplace_back(p.name, memory::GrowthTracker{});
            growth_[id].second.add(s.ts, static_cast<double>(p.mem) / mib);
        }
        // Every sample counts twice, once in the whole and once in exactly one of the two parts.
        // ids_ must be filled first, as place k names the program of s.procs[k].
        whole_.add(s, ids_);
        (s.ts < cut_ ? older_ : recent_).add(s, ids_);
    }

    std::string text();

private:
    std::int64_t cut_;
    blame::ProgramIds names_;
    // Scratch space for add, kept as a member so its storage is reused from sample to sample.
    std::vector<std::uint32_t> ids_;
    std::vector<std::pair<std::string, std::uint32_t>> seen_;  // the latest name and id in each place
    blame::Accumulator whole_, older_, recent_;
    std::vector<std::pair<std::string, memory::GrowthTracker>> growth_;  // by id
};

std::string BlameBuilder::text() {
    const auto report = whole_.finish();
    // Under ten minutes of covered time the shares would mean little, so the user gets a hint in
    // place of the report.
    if (report.covered_s < 600) {
        return fmt::format(
            "Not enough recorded yet ({} of data). Leave `tw start` running for a day or two and try again.\n",
            short_duration_text(report.covered_s));
    }

    std::string out;
    out += fmt::format("Looking at {} of recording.\n", short_duration_text(report.covered_s));
    out += fmt::format("Machine used {} of full-CPU time; {} of it hot (80 C or more).\n",
                       short_duration_text(report.cpu_s), short_duration_text(report.hot_s));

    // Each total comes from the same report and covers the same quantity as its column, so every
    // percentage is a share of like with like.
    const ShareSection sections[] = {
        {"Who ran the machine hot (share of the hot time):", &BlameRow::hot_s, report.hot_s, heat_detail},
        {"Who used the battery (share of CPU used unplugged):", &BlameRow::battery_cpu_s, report.battery_cpu_s,
         cpu_detail},
        {"Who used the most CPU overall:", &BlameRow::cpu_s, report.cpu_s, cpu_detail},
    };
    for (const auto& s : sections) share_section(out, s, report.rows);

    memory_holders(out, report.rows);
    std::vector<MemoryGrowth> found;
    for (auto& [name, tracker] : growth_) {
        // Only trackers that return a result are listed; programs without one are passed over.
        if (auto g = tracker.finish(name)) found.push_back(std::move(*g));
    }
    growing_memory(out, std::move(found));
    // The order of the arguments matters: recent first, then older. Swapped, falls would be
    // reported as rises.
    what_got_heavier(out, recent_.finish(), older_.finish());

    out += "\nHeat and battery shares are estimates: each program is blamed for its share of the CPU in use\n";
    out += "at the time. Only each moment's busiest programs are recorded, so small ones don't appear.\n";
    out += "Next step: `tw fix` can lower a heavy program's priority or trim what starts at login.\n";
    return out;
}

}  // namespace

// 0 and -4 both give 1, and 45 gives 30. The clamp also keeps the later multiplication by day_s
// far from overflow, whatever number the user typed.
std::int64_t blame_days(std::int64_t days) { return std::min<std::int64_t>(days >= 2 ? days : 1, 30); }

std::string short_duration_text(double seconds) {
    // The negated test sends NaN here as well as anything below 60.
    if (!(seconds >= 60)) return "under a minute";
    if (seconds < 90) return fmt::format("{:.0f} s", seconds);
    // 90 s up to just under 5400 s is shown in minutes, so 600 s reads "10 min" and 5400 s reads
    // "1.5 h".
    if (seconds < 5400) return fmt::format("{:.0f} min", seconds / 60);
    return fmt::format("{:.1f} h", seconds / 3600);
}

// Puts CPU and memory changes on one scale for sorting. CPU going from 10% to 18% has key 8, while
// memory going from 400 to 1400 MB has key 10 and is listed first.
double UsageChange::key() const {
    switch (kind) {
        case Kind::appeared: return new_value;
        case Kind::cpu_up: return new_value - old_value;
        case Kind::memory: return (new_value - old_value) / 100;
    }
    return 0;
}

std::vector<UsageChange> usage_changes(const BlameReport& recent, const BlameReport& older) {
    // The floor of one second gives blame::shares a positive period even when a part covers no
    // time.
    const auto old_shares = blame::shares(older.rows, std::max(older.covered_s, 1.0));
    const auto new_shares = blame::shares(recent.rows, std::max(recent.covered_s, 1.0));

    // The keys are views into old_shares and older.rows, so both must stay alive and unchanged
    // while the maps are in use.
    std::unordered_map<std::string_view, double> old_percent;
    std::unordered_map<std::string_view, const BlameRow*> old_rows;
    for (std::size_t i = 0; i < older.rows.size(); ++i) {
        // Relies on blame::shares returning one entry per row in row order; the loop below relies
        // on it too when it pairs new_shares[i] with recent.rows[i].
        old_percent.emplace(old_shares[i].name, old_shares[i].percent);
        old_rows.emplace(older.rows[i].name, &older.rows[i]);
    }

    std::vector<UsageChange> changes;
    for (std::size_t i = 0; i < new_shares.size(); ++i) {
        const auto& [name, p] = new_shares[i];
        if (auto o = old_percent.find(name); o != old_percent.end()) {
            // Both an absolute and a relative rise are needed. 2% to 5% passes (at least 5 and at
            // least 3.6); 10% to 14% gains enough points but misses 18, so it is ignored.
            if (p >= o->second + 3 && p >= 1.8 * o->second) {
                changes.push_back({UsageChange::Kind::cpu_up, name, o->second, p});
            }
        } else if (p >= 2) {
            changes.push_back({UsageChange::Kind::appeared, name, 0, p});
        }
        // Checked apart from CPU, so one program can yield two changes. A program that is new has
        // no older memory to compare with and can only be reported as appeared.
        if (auto b = old_rows.find(name); b != old_rows.end()) {
            const double before = b->second->mem_mb;
            const double after = recent.rows[i].mem_mb;
            // 400 to 700 MB passes, reaching both 700 and 600. 1000 to 1300 MB gains 300 but falls
            // short of 1500, so it isn't reported.
            if (after >= before + 300 && after >= 1.5 * before) {
                changes.push_back({UsageChange::Kind::memory, name, before, after});
            }
        }
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const UsageChange& a, const UsageChange& b) { return larger(a.key(), b.key()); });
    return changes;
}

std::string blame_text(std::span<const Sample> samples, std::int64_t now) {
    BlameBuilder b(now);
    for (const auto& s : samples) b.add(s);
    return b.text();
}

std::expected<std::string, std::string> blame_text(db::Connection& conn, std::int64_t days, std::int64_t now) {
    BlameBuilder b(now);
    // The scan hands over each sample as it is read. If it fails partway, the half-filled builder
    // is dropped and no partial report is returned.
    auto read = db::scan_blame_window(conn, now - blame_days(days) * day_s, now, [&](const Sample& s) { b.add(s); });
    if (!read) return std::unexpected(std::move(read.error()));
    return b.text();
}

std::expected<void, std::string> cmd_blame(const std::filesystem::path& db_path, const command::Blame& c) {
    // A missing database isn't an error here: the user gets an explanation and the command
    // succeeds. The test comes before the open, so that case never reaches it.
    if (no_database_at(db_path)) {
        print_out(no_database_text(db_path));
        return {};
    }
    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());

    // The clock is read once, so the window's end and the one-day cut are based on the same
    // moment.
    const auto text = blame_text(*conn, c.days, static_cast<std::int64_t>(std::time(nullptr)));
    if (!text) return std::unexpected(text.error());
    // Program names come from the database.
    print_cleaned(*text);
    return {};
}

}  // namespace tw::cli
