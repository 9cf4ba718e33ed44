#include "loader.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "tw/num.h"

namespace tw::gui {

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Loader::Loader(std::filesystem::path db_path, Clock clock) : db_path_(std::move(db_path)), clock_(std::move(clock)) {}

LoadReply Loader::serve(const LoadRequest& request) {
    const std::int64_t now = clock_();
    LoadReply reply;
    reply.range = request.range;
    reply.now = now;

    auto db = db::open(db_path_);
    if (!db) {
        reply.error = fmt::format("can't open the database: {}", db.error());
        return reply;
    }
    // From the start of the first band chunk, which may lie a little before the range: the bands
    // need to know what each chunk holds.
    const std::int64_t range_start = sat_add_i64(now, range_offset(request.range));
    auto samples = db::load_window(*db, chunk_bounds(request.range, now).front().from_ts, now, false);
    if (!samples) {
        reply.error = fmt::format("can't read the database: {}", samples.error());
        return reply;
    }
    if (auto span = db::sample_span(*db)) reply.span = *span;
    reply.bands = bands(*db, request, now, *samples);
    const auto first = std::lower_bound(samples->begin(), samples->end(), range_start,
                                        [](const Sample& s, std::int64_t ts) { return s.ts < ts; });
    const std::span<const Sample> range(first, samples->end());
    reply.points = downsample(range);
    reply.heat = heat_summary(range);
    if (!range.empty()) reply.latest = std::move(samples->back());
    return reply;
}

std::vector<SlowdownBand> Loader::bands(db::Connection& db, const LoadRequest& request, std::int64_t now,
                                        std::span<const Sample> recorded) {
    if (cache_serves(cache_, request.range, now, request.force)) return cache_->bands;
    const std::uint32_t best = db::best_mhz(db).value_or(0);
    // A forced request explains every chunk afresh; otherwise the chunks whose samples are as
    // they were keep their bands.
    const BandCache* previous = request.force || !cache_ ? nullptr : &*cache_;
    const auto load = [&db](const Chunk& c) { return db::load_window(db, c.from_ts, c.to_ts, true); };
    cache_ = compute_bands(request.range, now, best, recorded, load, previous);
    return cache_->bands;
}

std::optional<LoadRequest> next_request(Receiver<LoadRequest>& requests) {
    auto first = requests.recv();
    if (!first) return std::nullopt;
    LoadRequest r = *first;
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
        if (!replies.send(loader.serve(*request))) return;
        if (repaint) repaint();
    }
}

}  // namespace tw::gui
