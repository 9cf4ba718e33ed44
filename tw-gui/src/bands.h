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

#include "chart_data.h"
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

// One chunk, both ends inclusive.
struct Chunk {
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;

    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// What a chunk was explained from: its samples' count and first and last time. Samples are only
// ever added, thinned or deleted, and each of these changes the print, so a chunk whose print is
// the same holds the same samples. A second written again in place does not change it.
struct ChunkPrint {
    std::size_t count = 0;
    std::int64_t first_ts = 0;  // both 0 for no samples
    std::int64_t last_ts = 0;

    friend bool operator==(const ChunkPrint&, const ChunkPrint&) = default;
};

// The print of a chunk's samples (oldest first).
ChunkPrint print_of(std::span<const Sample> samples);

// The print of the samples of `recorded` (oldest first) that fall in the chunk.
ChunkPrint print_in(std::span<const ChartSample> recorded, const Chunk& chunk);

// One chunk's own band, before neighbours are joined.
struct ChunkBand {
    Chunk chunk;
    ChunkPrint print;                  // of the samples the band was found in
    std::optional<SlowdownBand> band;  // none: too few samples or no finding

    friend bool operator==(const ChunkBand&, const ChunkBand&) = default;
};

// The last computed bands, kept on the loader thread, with the band of each chunk they were made
// from, so that a later computation explains only the chunks whose samples changed.
struct BandCache {
    std::vector<SlowdownBand> bands;
    RangeIndex range = RangeIndex::hour;
    std::int64_t computed_at = 0;   // the loader's `now` when they were computed
    std::uint32_t best_mhz = 0;     // the best clock the chunks were explained against
    std::vector<ChunkBand> chunks;  // oldest first; a chunk that could not be loaded is missing
};

inline constexpr std::int64_t band_cache_max_age_s = 59;
inline constexpr std::size_t band_min_samples = 8;

// Whether the cached bands answer a request: same range, at most 59 s old, not forced.
bool cache_serves(const std::optional<BandCache>& cache, RangeIndex range, std::int64_t now, bool force);

// 1512 s for the 7-day range, 240 s for the others.
std::int64_t chunk_length(RangeIndex range);

// The chunks that cover [now + offset, now]. They are cut from the clock, not from now: each
// starts at a multiple of the chunk length (unix seconds) and holds that many seconds, so the same
// history falls into the same chunks however late it is asked about. The first one starts at or
// before the range's start, the last one ends at now.
std::vector<Chunk> chunk_bounds(RangeIndex range, std::int64_t now);

// The band of one chunk's samples (oldest first, with programs): the best finding, explained as
// `tw why` explains, or nothing when the chunk has fewer than 8 samples or no finding.
std::optional<SlowdownBand> band_of_chunk(std::span<const Sample> samples, std::uint32_t best_mhz);

// Folds each band into the previous one of the result when both have the same cause and it
// starts at most one second after that one ends.
std::vector<SlowdownBand> merge_bands(std::span<const SlowdownBand> bands);

// Loads one chunk with programs; a failed load skips the chunk.
using ChunkLoader = std::function<std::expected<std::vector<Sample>, std::string>(const Chunk&)>;

// The bands of the range, oldest first, with what a later computation can reuse. With `recorded`,
// the samples from the first chunk's start to now (oldest first, programs not needed): a chunk
// that `previous` explained against the same best clock, with the same bounds and print, keeps
// its band; a chunk with fewer than 8 samples is not loaded; every other one is loaded and
// explained. Without it every chunk is loaded and explained afresh. A band that ends before the
// range's start is left out.
BandCache compute_bands(RangeIndex range, std::int64_t now, std::uint32_t best_mhz,
                        std::optional<std::span<const ChartSample>> recorded, const ChunkLoader& load,
                        const BandCache* previous);

}  // namespace tw::gui
