#include "bands.h"

#include <algorithm>

#include "tw/explain.h"
#include "tw/num.h"

namespace tw::gui {

bool cache_serves(const std::optional<BandCache>& cache, RangeIndex range, std::int64_t now, bool force) {
    return !force && cache && cache->range == range && sat_sub_i64(now, cache->computed_at) <= band_cache_max_age_s;
}

std::int64_t chunk_length(RangeIndex range) { return range == RangeIndex::week ? 1512 : 240; }

std::vector<Chunk> chunk_bounds(RangeIndex range, std::int64_t now) {
    const std::int64_t len = chunk_length(range);
    std::vector<Chunk> out;
    out.reserve(static_cast<std::size_t>(-range_offset(range) / len + 1));
    for (std::int64_t start = sat_add_i64(now, range_offset(range)); start < now;) {
        const std::int64_t end = std::min(sat_add_i64(start, len), now);
        out.push_back({start, end});
        start = sat_add_i64(end, 1);
    }
    return out;
}

std::optional<SlowdownBand> band_of_chunk(std::span<const Sample> samples, std::uint32_t best_mhz) {
    if (samples.size() < band_min_samples) return std::nullopt;
    auto findings = explain::findings(samples, best_mhz);
    if (findings.empty()) return std::nullopt;
    Finding& best = findings.front();
    const CauseId cause = cause_id_of_title(best.title);
    return SlowdownBand{.title = std::move(best.title),
                        .cause = cause,
                        .from_ts = samples.front().ts,
                        .to_ts = samples.back().ts,
                        .confidence = best.confidence};
}

std::vector<SlowdownBand> merge_bands(std::span<const SlowdownBand> bands) {
    std::vector<SlowdownBand> out;
    for (const auto& b : bands) {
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

std::vector<SlowdownBand> compute_bands(RangeIndex range, std::int64_t now, std::uint32_t best_mhz,
                                        const ChunkLoader& load) {
    std::vector<SlowdownBand> found;
    for (const Chunk& c : chunk_bounds(range, now)) {
        auto samples = load(c);
        if (!samples) continue;
        if (auto b = band_of_chunk(*samples, best_mhz)) found.push_back(std::move(*b));
    }
    return merge_bands(found);
}

}  // namespace tw::gui
