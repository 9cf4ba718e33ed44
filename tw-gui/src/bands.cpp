/*
 * Cuts a time range into chunks on a fixed clock grid, finds one band per chunk and joins
 * neighbouring bands of the same cause. compute_bands drives it: for each chunk from chunk_bounds
 * it compares the print of the recorded samples with the one stored by the previous run, then
 * either copies the old result or calls the loader and band_of_chunk. Each result goes into the
 * new cache unmerged, so the next run can reuse it chunk by chunk. The binary searches rely on
 * samples and cached chunks being oldest first.
 */
#include "bands.h"

#include <algorithm>
#include <limits>

#include "tw/explain.h"
#include "tw/num.h"

namespace tw::gui {

namespace {

// Division in C++ rounds toward zero; this rounds down, for positive b only. With b = 240, a = -10
// gives q = 0 and remainder -10, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return a % b != 0 && a < 0 ? q - 1 : q;
}

// q * len, or nothing when that lies beyond the 64-bit range.
std::optional<std::int64_t> grid_point(std::int64_t q, std::int64_t len) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(q, len, &r)) return std::nullopt;
    return r;
}

}  // namespace

bool cache_serves(const std::optional<BandCache>& cache, RangeIndex range, std::int64_t now, bool force) {
    return !force && cache && cache->range == range && sat_sub_i64(now, cache->computed_at) <= band_cache_max_age_s;
}

std::int64_t chunk_length(RangeIndex range) { return range == RangeIndex::week ? 1512 : 240; }

std::vector<Chunk> chunk_bounds(RangeIndex range, std::int64_t now) {
    const std::int64_t len = chunk_length(range);
    std::vector<Chunk> out;
    // With an offset of -3600 and a length of 240 this reserves 16: for now = 10000 the chunks
    // start at 6240, 6480 and so on up to 9840.
    out.reserve(static_cast<std::size_t>(-range_offset(range) / len + 1));
    // Grid points beyond the 64-bit range cut the chunks at its ends instead.
    for (std::int64_t q = floor_div(sat_add_i64(now, range_offset(range)), len);; ++q) {
        const std::int64_t start = grid_point(q, len).value_or(std::numeric_limits<std::int64_t>::min());
        const auto next = grid_point(q + 1, len);
        // Cuts the newest chunk at now (9840..10000, not 9840..10079), which is also what ends the
        // loop.
        const std::int64_t end = next ? std::min(*next - 1, now) : now;
        out.push_back({start, end});
        if (end == now) break;
    }
    return out;
}

ChunkPrint print_of(std::span<const Sample> samples) {
    if (samples.empty()) return {};
    return {samples.size(), samples.front().ts, samples.back().ts};
}

ChunkPrint print_in(std::span<const ChartSample> recorded, const Chunk& chunk) {
    const auto by_ts = [](const ChartSample& s, std::int64_t ts) { return s.ts < ts; };
    // Both ends count: for chunk 240..479 and times 100, 240, 479, 480 the print is count 2, first
    // 240, last 479.
    const auto first = std::lower_bound(recorded.begin(), recorded.end(), chunk.from_ts, by_ts);
    const auto last = std::upper_bound(first, recorded.end(), chunk.to_ts,
                                       [](std::int64_t ts, const ChartSample& s) { return ts < s.ts; });
    if (first == last) return {};
    return {static_cast<std::size_t>(last - first), first->ts, (last - 1)->ts};
}

std::optional<SlowdownBand> band_of_chunk(std::span<const Sample> samples, std::uint32_t best_mhz) {
    if (samples.size() < band_min_samples) return std::nullopt;
    auto findings = explain::findings(samples, best_mhz);
    if (findings.empty()) return std::nullopt;
    // Only the front finding is used, so the order explain::findings returns decides the band. The
    // reference is not const so that the title can be moved out.
    Finding& best = findings.front();
    return SlowdownBand{.title = std::move(best.title),
                        .cause = best.cause,
                        .from_ts = samples.front().ts,
                        .to_ts = samples.back().ts,
                        .confidence = best.confidence};
}

std::vector<SlowdownBand> merge_bands(std::span<const SlowdownBand> bands) {
    std::vector<SlowdownBand> out;
    for (const auto& b : bands) {
        // A band ending at 479 takes in one starting at 480, but not one starting at 481. A chunk
        // without a band therefore keeps the bands on its two sides apart.
        if (!out.empty() && out.back().cause == b.cause && b.from_ts <= sat_add_i64(out.back().to_ts, 1)) {
            SlowdownBand& last = out.back();
            last.to_ts = std::max(last.to_ts, b.to_ts);
            last.confidence = std::max(last.confidence, b.confidence);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

BandCache compute_bands(RangeIndex range, std::int64_t now, std::uint32_t best_mhz,
                        std::optional<std::span<const ChartSample>> recorded, const ChunkLoader& load,
                        const BandCache* previous) {
    BandCache out{.bands = {}, .range = range, .computed_at = now, .best_mhz = best_mhz, .chunks = {}};
    // A new best clock can change what any chunk says about throttling.
    if (!recorded || (previous != nullptr && previous->best_mhz != best_mhz)) previous = nullptr;
    std::vector<SlowdownBand> found;
    for (const Chunk& c : chunk_bounds(range, now)) {
        const ChunkPrint print = recorded ? print_in(*recorded, c) : ChunkPrint{};
        const ChunkBand* kept = nullptr;
        if (previous != nullptr) {
            const auto& pc = previous->chunks;
            // If the chunk is missing because its load failed, this lands on a later one or the
            // end; the bounds check below rejects that, and the chunk is loaded again. The bounds
            // include the end, so a chunk cut short at an earlier now does not match once now has
            // moved on.
            const auto at = std::lower_bound(pc.begin(), pc.end(), c.from_ts,
                                             [](const ChunkBand& b, std::int64_t ts) { return b.chunk.from_ts < ts; });
            if (at != pc.end() && at->chunk == c && at->print == print) kept = &*at;
        }
        if (kept != nullptr) {
            out.chunks.push_back(*kept);
        } else if (recorded && print.count < band_min_samples) {
            out.chunks.push_back({c, print, std::nullopt});
        } else {
            auto samples = load(c);
            if (!samples) continue;
            // The print is taken from what was loaded, not from `recorded`, so the stored band is
            // tied to the samples it was really found in.
            out.chunks.push_back({c, print_of(*samples), band_of_chunk(*samples, best_mhz)});
        }
        // Relies on the `continue` after a failed load: without it back() would be the chunk
        // before, or nothing.
        if (out.chunks.back().band) found.push_back(*out.chunks.back().band);
    }
    out.bands = merge_bands(found);
    // The first chunk reaches back before the range; a band found only there is not the range's.
    const std::int64_t range_start = sat_add_i64(now, range_offset(range));
    // Bands are dropped whole or kept whole: with a range start of 6400, a band 6240..6390 goes,
    // while 6240..6479 stays and still begins at 6240.
    std::erase_if(out.bands, [range_start](const SlowdownBand& b) { return b.to_ts < range_start; });
    return out;
}

}  // namespace tw::gui
