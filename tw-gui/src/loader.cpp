#include "loader.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "tw/num.h"
#include "tw/sqlite.h"

namespace tw::gui {

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
    FileId id{.dev = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, .ino = st.stx_ino};
    if ((st.stx_mask & STATX_BTIME) != 0) {
        id.born_s = st.stx_btime.tv_sec;
        id.born_ns = st.stx_btime.tv_nsec;
    }
    return id;
}

Loader::Loader(std::filesystem::path db_path, Clock clock) : db_path_(std::move(db_path)), clock_(std::move(clock)) {}

LoadReply Loader::serve(const LoadRequest& request) {
    bool heavy = false;
    LoadReply reply = answer(request, heavy);
    // A whole read or chunks loaded with their programs leave much freed memory in this thread's
    // arena (the connection's page cache too, now closed), which the allocator would keep.
    if (heavy) ::malloc_trim(0);
    return reply;
}

LoadReply Loader::answer(const LoadRequest& request, bool& heavy) {
    const std::int64_t now = clock_();
    LoadReply reply;
    reply.range = request.range;
    reply.now = now;

    // Looked at before opening: a file that replaces it meanwhile is then seen as new next time.
    const std::optional<FileId> file = file_id(db_path_);
    auto db = db::open(db_path_);
    if (!db) {
        reply.error = fmt::format("can't open the database: {}", db.error());
        return reply;
    }
    if (file != file_) {
        // Another database: nothing read from the one before holds for it.
        cache_.reset();
        rows_.reset();
        file_ = file;
    }
    // From the start of the first band chunk, which may lie a little before the range: the bands
    // need to know what each chunk holds.
    const std::int64_t from = chunk_bounds(request.range, now).front().from_ts;
    const bool explain = !cache_serves(cache_, request.range, now, request.force);
    const db::Result<bool> read = request.force ? read_explaining(*db, request.range, now, from, reply.span)
                                                : read_rows(*db, request.range, now, from, reply.span);
    if (!read) {
        rows_.reset();
        reply.span = {};
        reply.error = fmt::format("can't read the database: {}", read.error());
        return reply;
    }
    if (!request.force) reply.bands = bands(*db, request, now, rows_->rows);
    else reply.bands = cache_->bands;

    const std::int64_t range_start = sat_add_i64(now, range_offset(request.range));
    const auto first = std::lower_bound(rows_->rows.begin(), rows_->rows.end(), range_start,
                                        [](const ChartSample& s, std::int64_t ts) { return s.ts < ts; });
    const std::span<const ChartSample> range(first, rows_->rows.end());
    reply.points = downsample(range);
    reply.heat = heat_summary(range);
    if (rows_->latest && rows_->latest->ts >= range_start) reply.latest = rows_->latest;
    heavy = explain || *read;
    return reply;
}

namespace {

// Room for `n` rows and the growth of a while: the range gains the newest rows before it drops the
// oldest. Reserved whole, never doubled, so that no large block is left over in the arena.
void make_room(std::vector<ChartSample>& rows, std::size_t n) {
    if (n > rows.capacity()) rows.reserve(n + n / 16 + 64);
}

// What a whole read starts from, counted in one look before any row is read: the rows up to the
// newest at or before now, with room for those from `from` on.
db::Result<RangeRows> start_rows(db::Connection& db, RangeIndex range, std::int64_t now, std::int64_t from) {
    auto through = db::rows_through(db, now);
    if (!through) return std::unexpected(through.error());
    auto before = db::rows_through(db, from - 1);
    if (!before) return std::unexpected(before.error());
    RangeRows out{.range = range,
                  .rows = {},
                  .read_to = std::max(through->newest_ts.value_or(from - 1), from - 1),
                  .count_through = through->count,
                  .latest = {}};
    make_room(out.rows, static_cast<std::size_t>(std::max<std::int64_t>(through->count - before->count, 0)));
    return out;
}

}  // namespace

db::Result<bool> Loader::read_explaining(db::Connection& db, RangeIndex range, std::int64_t now, std::int64_t from,
                                         db::SampleSpan& span) {
    // What is there up to now, counted before anything is read: whatever changes while the chunks
    // are read changes the count the next refresh compares with.
    auto started = start_rows(db, range, now, from);
    if (!started) return std::unexpected(started.error());
    if (auto s = db::sample_span(db)) span = *s;
    RangeRows& next = *started;
    const std::int64_t newest = next.read_to;
    bool complete = true;
    // The chunks hold the whole range: their samples are its rows too.
    const auto load = [&](const Chunk& c) {
        auto w = db::load_window(db, c.from_ts, c.to_ts, true);
        if (!w) {
            complete = false;
            return w;
        }
        for (const Sample& s : *w) {
            if (s.ts > newest) break;  // written meanwhile: the next refresh reads it
            next.rows.push_back(chart_sample(s));
            if (s.ts == newest) {
                next.latest = s;
                next.latest->procs.clear();
            }
        }
        return w;
    };
    BandCache explained = compute_bands(range, now, db::best_mhz(db).value_or(0), std::nullopt, load, nullptr);
    if (!complete) {
        // A chunk that could not be loaded costs only its band, as ever; the rows are read anew.
        rows_.reset();
        auto read = read_rows(db, range, now, from, span);
        if (read) cache_ = std::move(explained);
        return read;
    }
    cache_ = std::move(explained);
    rows_ = std::move(next);
    return true;
}

db::Result<bool> Loader::read_rows(db::Connection& db, RangeIndex range, std::int64_t now, std::int64_t from,
                                   db::SampleSpan& span) {
    // One snapshot for the rows and the counts that tell whether the rows read before still hold.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    bool whole = !rows_ || rows_->range != range || rows_->read_to > now;
    if (!whole) {
        // Rows are added after the newest; any other change (thinning, deletion, a second written
        // out of turn) changes how many lie up to what was read.
        auto through = db::rows_through(db, rows_->read_to);
        if (!through) return std::unexpected(through.error());
        whole = through->count != rows_->count_through;
    }
    if (whole) {
        auto next = start_rows(db, range, now, from);
        if (!next) return std::unexpected(next.error());
        auto read =
            db::scan_window(db, from, next->read_to, [&](const Sample& s) { next->rows.push_back(chart_sample(s)); });
        if (!read) return std::unexpected(read.error());
        if (!next->rows.empty()) {
            auto newest = db::load_window(db, next->read_to, next->read_to, false);
            if (!newest) return std::unexpected(newest.error());
            if (!newest->empty()) next->latest = std::move(newest->back());
        }
        rows_ = std::move(*next);
    } else {
        RangeRows& kept = *rows_;
        auto fresh = db::load_window(db, kept.read_to + 1, now, false);
        if (!fresh) return std::unexpected(fresh.error());
        make_room(kept.rows, kept.rows.size() + fresh->size());
        for (const Sample& s : *fresh) kept.rows.push_back(chart_sample(s));
        if (!fresh->empty()) {
            kept.read_to = fresh->back().ts;
            kept.count_through += static_cast<std::int64_t>(fresh->size());
            kept.latest = std::move(fresh->back());
        }
        // The range moved on: what lies before its first chunk now is not needed.
        const auto keep = std::lower_bound(kept.rows.begin(), kept.rows.end(), from,
                                           [](const ChartSample& s, std::int64_t ts) { return s.ts < ts; });
        kept.rows.erase(kept.rows.begin(), keep);
    }
    // A failed span query costs only the span.
    if (auto s = db::sample_span(db)) span = *s;
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return whole;
}

std::vector<SlowdownBand> Loader::bands(db::Connection& db, const LoadRequest& request, std::int64_t now,
                                        std::span<const ChartSample> recorded) {
    if (cache_serves(cache_, request.range, now, request.force)) return cache_->bands;
    const std::uint32_t best = db::best_mhz(db).value_or(0);
    // The chunks whose samples are as they were keep their bands.
    const auto load = [&db](const Chunk& c) { return db::load_window(db, c.from_ts, c.to_ts, true); };
    cache_ = compute_bands(request.range, now, best, recorded, load, cache_ ? &*cache_ : nullptr);
    return cache_->bands;
}

std::optional<LoadRequest> next_request(Receiver<LoadRequest>& requests) {
    auto first = requests.recv();
    if (!first) return std::nullopt;
    LoadRequest r = *first;
    // A forced request followed by an unforced one for another range gives the second range, still
    // forced, so the recompute is not lost.
    while (auto more = requests.try_recv()) {
        r.range = more->range;
        r.force = r.force || more->force;
    }
    return r;
}

void loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, std::filesystem::path db_path,
                   Repaint repaint, Clock clock) {
    Loader loader(std::move(db_path), std::move(clock));
    while (auto request = next_request(requests)) {
        // The reply is sent before the repaint is asked for, so the redraw can find it.
        if (!replies.send(loader.serve(*request))) return;
        if (repaint) repaint();
    }
}

}  // namespace tw::gui
