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

// Which file a path names, so that a database replaced at the path (or made anew there) is told
// from the one read before: device, inode and, where the file system keeps it, the birth time.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t born_s = 0;
    std::uint32_t born_ns = 0;

    friend bool operator==(const FileId&, const FileId&) = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);

// What the loader read of its range, kept between requests so that a refresh reads only the rows
// after it.
struct RangeRows {
    RangeIndex range = RangeIndex::day;
    std::vector<ChartSample> rows;   // from the first band chunk's start, oldest first
    std::int64_t read_to = 0;        // every row up to this second has been read
    std::int64_t count_through = 0;  // rows of the whole recording up to read_to, as they were read
    std::optional<Sample> latest;    // the newest row read, without programs
};

// The work of one request, with what lives between requests: the bands cache and the range's rows.
class Loader {
public:
    Loader(std::filesystem::path db_path, Clock clock);

    LoadReply serve(const LoadRequest& request);

    const std::optional<BandCache>& cache() const { return cache_; }
    const std::optional<RangeRows>& rows() const { return rows_; }

private:
    // The reply; `heavy` when it read the whole range or explained chunks.
    LoadReply answer(const LoadRequest& request, bool& heavy);
    // A forced request: every chunk from `from` to now loaded with its programs and explained,
    // and the rows taken from them, so the range is read once. True: the whole range was read.
    db::Result<bool> read_explaining(db::Connection& db, RangeIndex range, std::int64_t now, std::int64_t from,
                                     db::SampleSpan& span);
    // Brings rows_ up to now, from `from` on: only the rows after those read before when they are
    // of the same range and nothing up to them changed; else all (then true).
    db::Result<bool> read_rows(db::Connection& db, RangeIndex range, std::int64_t now, std::int64_t from,
                               db::SampleSpan& span);
    // The cached bands, or those of the chunks whose samples changed explained again; `recorded`:
    // the samples from the first chunk's start to now.
    std::vector<SlowdownBand> bands(db::Connection& db, const LoadRequest& request, std::int64_t now,
                                    std::span<const ChartSample> recorded);

    std::filesystem::path db_path_;
    Clock clock_;
    std::optional<FileId> file_;  // of the database the caches were read from
    std::optional<BandCache> cache_;
    std::optional<RangeRows> rows_;
};

// Waits for a request and takes every one queued behind it: the last range wins and a forced
// request among them forces. Absent when the window's sender is gone.
std::optional<LoadRequest> next_request(Receiver<LoadRequest>& requests);

// The thread body: serves requests until the window drops its sender or a reply can no longer
// be delivered; asks for one repaint per delivered reply.
void loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, std::filesystem::path db_path,
                   Repaint repaint, Clock clock = unix_now);

}  // namespace tw::gui
