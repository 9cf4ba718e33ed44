#pragma once
// The window's data loader: one thread that answers range requests with everything the pages
// draw for that range, so the UI thread never reads the database for its charts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bands.h"
#include "channel.h"
#include "chart_data.h"
#include "range.h"
#include "tw/db.h"
#include "tw/sample.h"

namespace tw::gui {

struct LoadRequest {
    bool force = false;  // recompute the slowdown bands even when the cached ones are fresh
    RangeIndex range = RangeIndex::day;

    friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

struct LoadReply {
    RangeIndex range = RangeIndex::day;
    std::int64_t now = 0;              // end of the range: whole UTC seconds when the loader took the request
    std::optional<std::string> error;  // when set, everything below is empty
    db::SampleSpan span;               // the whole recording, not just the range
    std::vector<ChartPoint> points;
    std::vector<SlowdownBand> bands;
    HeatSummary heat;
    std::optional<Sample> latest;  // newest sample of the range, without programs
};

// Whole unix seconds, UTC.
using Clock = std::function<std::int64_t()>;
std::int64_t unix_now();

// Asks the toolkit to draw the window again; may be called from any thread.
using Repaint = std::function<void()>;

// The work of one request, with the bands cache that lives between requests.
class Loader {
public:
    Loader(std::filesystem::path db_path, Clock clock);

    LoadReply serve(const LoadRequest& request);

    const std::optional<BandCache>& cache() const { return cache_; }

private:
    // `recorded`: the samples from the first chunk's start to now, without programs.
    std::vector<SlowdownBand> bands(db::Connection& db, const LoadRequest& request, std::int64_t now,
                                    std::span<const Sample> recorded);

    std::filesystem::path db_path_;
    Clock clock_;
    std::optional<BandCache> cache_;
};

// Waits for a request and takes every one queued behind it: the last range wins and a forced
// request among them forces. Absent when the window's sender is gone.
std::optional<LoadRequest> next_request(Receiver<LoadRequest>& requests);

// The thread body: serves requests until the window drops its sender or a reply can no longer
// be delivered; asks for one repaint per delivered reply.
void loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, std::filesystem::path db_path,
                   Repaint repaint, Clock clock = unix_now);

}  // namespace tw::gui
