#pragma once
// Slowdown bands: the stretches of a range in which something slowed the machine down, found
// by explaining consecutive chunks of the range and joining neighbours with the same cause.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "range.h"
#include "tw/cause_id.h"
#include "tw/rules.h"
#include "tw/sample.h"

namespace tw::gui {

struct SlowdownBand {
    std::string title;  // best finding of the band's first chunk
    CauseId cause = CauseId::other;
    std::int64_t from_ts = 0;                 // first sample of the first chunk
    std::int64_t to_ts = 0;                   // last sample of the last chunk
    Confidence confidence = Confidence::low;  // highest among the joined chunks

    friend bool operator==(const SlowdownBand&, const SlowdownBand&) = default;
};

// The last computed bands, kept on the loader thread.
struct BandCache {
    std::vector<SlowdownBand> bands;
    RangeIndex range = RangeIndex::hour;
    std::int64_t computed_at = 0;  // the loader's `now` when they were computed
};

inline constexpr std::int64_t band_cache_max_age_s = 59;
inline constexpr std::size_t band_min_samples = 8;

// Whether the cached bands answer a request: same range, at most 59 s old, not forced.
bool cache_serves(const std::optional<BandCache>& cache, RangeIndex range, std::int64_t now, bool force);

// 1512 s for the 7-day range, 240 s for the others.
std::int64_t chunk_length(RangeIndex range);

// One chunk, both ends inclusive.
struct Chunk {
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;

    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The chunks of [now + offset, now]: each chunk length + 1 seconds, no overlap, no gap; the last
// one ends at now.
std::vector<Chunk> chunk_bounds(RangeIndex range, std::int64_t now);

// The band of one chunk's samples (oldest first, with programs): the best finding, explained as
// `tw why` explains, or nothing when the chunk has fewer than 8 samples or no finding.
std::optional<SlowdownBand> band_of_chunk(std::span<const Sample> samples, std::uint32_t best_mhz);

// Folds each band into the previous one of the result when both have the same cause and it
// starts at most one second after that one ends.
std::vector<SlowdownBand> merge_bands(std::span<const SlowdownBand> bands);

// Loads one chunk with programs; a failed load skips the chunk.
using ChunkLoader = std::function<std::expected<std::vector<Sample>, std::string>(const Chunk&)>;

// Bands of the range, oldest first.
std::vector<SlowdownBand> compute_bands(RangeIndex range, std::int64_t now, std::uint32_t best_mhz,
                                        const ChunkLoader& load);

}  // namespace tw::gui
