/*
 * Tests the path from recorded samples to slowdown bands: a time range is cut into clock-aligned
 * chunks, a chunk with at least eight samples yields at most one band, and neighbouring bands of
 * one cause are joined. The early tests take these steps one at a time with tables of cases. The
 * ComputeBands tests then run the whole path through Recording, an in-memory source that also logs
 * which chunks were loaded. That log shows which results were reused from a previous BandCache,
 * while a second computation from scratch shows that reuse did not change the answer.
 */
#include "bands.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window_builder.h"

namespace tw::gui {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of SlowdownBand. Failed comparisons then print the cause, times and title, also for bands inside
// an optional or a vector.
void PrintTo(const SlowdownBand& b, std::ostream* os) {
    *os << "{" << cause_id_text(b.cause) << " " << b.from_ts << ".." << b.to_ts << " " << confidence_text(b.confidence)
        << " \"" << b.title << "\"}";
}
}  // namespace tw::gui

namespace {

using tw::CauseId;
using tw::Confidence;
using tw::Sample;
using tw::gui::BandCache;
using tw::gui::Chunk;
using tw::gui::RangeIndex;
using tw::gui::SlowdownBand;
using twtest::Window;

// A fixed instant keeps the results independent of the real clock. Its position within a chunk
// matters: it lies 80 s past a multiple of 240, and offsets such as now - 80 and now - 3680
// further down are derived from that.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
const std::string hog_title = "hog was using a large share of the CPU";
const std::string saturated_title = "CPU was saturated by many programs at once";

// A cached result serves only while its age is below 60 s, its range is the one asked for and no
// refresh is forced. The cases at 59 s and 60 s pin the two sides of that limit.
TEST(BandCache, ServesTheSameRangeUpTo59SecondsUnlessForced) {
    const BandCache cached{.bands = {}, .range = RangeIndex::day, .computed_at = now, .best_mhz = 0, .chunks = {}};
    struct Case {
        const char* name;
        std::optional<BandCache> cache;
        RangeIndex range;
        std::int64_t at;
        bool force;
        bool want;
    };
    const std::vector<Case> cases = {
        {"nothing cached yet", std::nullopt, RangeIndex::hour, now, false, false},
        {"just computed", cached, RangeIndex::day, now, false, true},
        {"59 s old", cached, RangeIndex::day, now + 59, false, true},
        {"60 s old", cached, RangeIndex::day, now + 60, false, false},
        {"forced", cached, RangeIndex::day, now, true, false},
        {"another range", cached, RangeIndex::week, now, false, false},
        {"an empty result is a result",
         BandCache{.bands = {}, .range = RangeIndex::hour, .computed_at = now, .best_mhz = 0, .chunks = {}},
         RangeIndex::hour, now + 30, false, true},
        {"an age beyond the 64-bit range",
         BandCache{.bands = {}, .range = RangeIndex::hour, .computed_at = i64_min, .best_mhz = 0, .chunks = {}},
         RangeIndex::hour, i64_max, false, false},
    };
    // In the last case the age is i64_max - i64_min, which a signed 64-bit subtraction cannot
    // hold. If it wrapped around to -1, the oldest possible result would pass for a fresh one, so
    // the expected answer is false.
    for (const auto& c : cases) {
        EXPECT_EQ(tw::gui::cache_serves(c.cache, c.range, c.at, c.force), c.want) << c.name;
    }
}

TEST(ChunkBounds, ChunksCutFromTheClockCoverTheRange) {
    struct Case {
        RangeIndex range;
        std::int64_t len;
    };
    const std::vector<Case> cases = {
        {RangeIndex::hour, 240},
        {RangeIndex::six_hours, 240},
        {RangeIndex::day, 240},
        {RangeIndex::week, 1512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tw::gui::range_label(c.range));
        EXPECT_EQ(tw::gui::chunk_length(c.range), c.len);
        // The offset of a range is negative, counting back from its end, so negating it gives the
        // length in seconds, for example 3600 for an hour.
        const std::int64_t span = -tw::gui::range_offset(c.range);
        // Between two multiples of the chunk length, on one, and just after one.
        for (const std::int64_t end : {now, now - now % c.len, now - now % c.len + 1}) {
            SCOPED_TRACE(end);
            const auto chunks = tw::gui::chunk_bounds(c.range, end);
            // Each span is a whole multiple of its chunk length, so the count does not depend on
            // where the end falls: 3600 / 240 + 1 = 16 for an hour and 604800 / 1512 + 1 = 401 for
            // a week. With the end exactly on a multiple, the last chunk holds that single second.
            ASSERT_EQ(chunks.size(), static_cast<std::size_t>(span / c.len + 1));
            EXPECT_LE(chunks.front().from_ts, end - span);
            // Together with the check before it, this says that the first chunk contains the
            // second end - span: it starts no later than that second and ends no earlier.
            EXPECT_GT(chunks.front().to_ts, end - span - 1);
            EXPECT_EQ(chunks.back().to_ts, end);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                // Chunks start at multiples of their length on the clock, not at the start of the
                // range. This is what lets a later call meet the same chunks again and reuse their
                // results.
                EXPECT_EQ(chunks[i].from_ts % c.len, 0) << i;
                // Both ends of a chunk are inclusive, so a whole chunk ends at from_ts + len - 1.
                // The last one is exempt because it stops at the end of the range.
                if (i + 1 < chunks.size()) {
                    EXPECT_EQ(chunks[i].to_ts, chunks[i].from_ts + c.len - 1) << i;
                }
                if (i > 0) {
                    EXPECT_EQ(chunks[i].from_ts, chunks[i - 1].to_ts + 1) << i;
                }
            }
        }
    }
    // The last hour 80 s past a multiple of 240: the chunk holding its start, 14 whole ones, and
    // the one holding now.
    ASSERT_EQ(now % 240, 80);
    // The hour starts at now - 3600, which is also 80 s past a multiple of 240, so the first chunk
    // starts at now - 3680 and ends 239 s later at now - 3441.
    const auto hour = tw::gui::chunk_bounds(RangeIndex::hour, now);
    EXPECT_EQ(hour.front(), (Chunk{now - 3680, now - 3441}));
    EXPECT_EQ(hour[1], (Chunk{now - 3440, now - 3201}));
    EXPECT_EQ(hour.back(), (Chunk{now - 80, now}));
    // A minute later the same chunks, the last one longer.
    const auto later = tw::gui::chunk_bounds(RangeIndex::hour, now + 60);
    // The sizes must match before the comparison below, since std::equal with three iterators
    // reads as many elements from the second vector as from the first and would run past the end
    // of a shorter one.
    ASSERT_EQ(later.size(), hour.size());
    EXPECT_TRUE(std::equal(hour.begin(), hour.end() - 1, later.begin()));
    EXPECT_EQ(later.back(), (Chunk{now - 80, now + 60}));
    // Ranges at the ends of time are cut there.
    const auto early = tw::gui::chunk_bounds(RangeIndex::hour, i64_min + 100);
    // The first multiple of 240 in the 64-bit range is i64_min + 128, so a range ending at i64_min
    // + 100 lies in one chunk. That chunk starts at i64_min itself, the one place here where a
    // start is not a multiple of the length.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], (Chunk{i64_min, i64_min + 100}));
    const auto late = tw::gui::chunk_bounds(RangeIndex::week, i64_max);
    ASSERT_EQ(late.size(), 401u);
    EXPECT_EQ(late.back().to_ts, i64_max);
    EXPECT_EQ(late.back().from_ts % 1512, 0);
}

// A band runs from the first sample to the last one, not over the bounds of a chunk: eight samples
// 1 s apart give t0 to t0 + 7, and ten samples 2 s apart give t0 to t0 + 18. The minimum counts
// samples, not seconds.
TEST(BandOfChunk, TheBestFindingOfAChunkOfAtLeastEightSamples) {
    struct Case {
        const char* name;
        Window w;
        std::optional<SlowdownBand> want;
    };
    const std::int64_t t0 = twtest::t0;
    const std::vector<Case> cases = {
        {"eight samples", Window(8).program("hog", 60),
         SlowdownBand{hog_title, CauseId::cpu_hog, t0, t0 + 7, Confidence::high}},
        {"seven samples", Window(7).program("hog", 60), std::nullopt},
        {"medium confidence", Window(10, 2).program("hog", 30),
         SlowdownBand{hog_title, CauseId::cpu_hog, t0, t0 + 18, Confidence::medium}},
        {"the best of several findings", Window(8).cpu(95).program("hog", 60).program("other", 30),
         SlowdownBand{hog_title, CauseId::cpu_hog, t0, t0 + 7, Confidence::high}},
        {"nothing found", Window(100).cpu(5), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::band_of_chunk(c.w, 0), c.want);
    }
}

SlowdownBand band(CauseId cause, std::int64_t from, std::int64_t to, Confidence c = Confidence::medium,
                  std::string title = "") {
    return SlowdownBand{std::move(title), cause, from, to, c};
}

// Bands join when the next one starts no later than one second after the previous one ends: 240
// and 241 join, 240 and 242 do not. The joined band keeps the first title, the highest confidence
// and the later end, so a high in the middle of a run of three survives the medium after it.
TEST(MergeBands, JoinsSameCauseNeighboursAtMostOneSecondApart) {
    const auto hog = CauseId::cpu_hog;
    const auto hot = CauseId::hot;
    struct Case {
        const char* name;
        std::vector<SlowdownBand> in;
        std::vector<SlowdownBand> want;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"next second joins, keeping the first title and the higher confidence",
         {band(hog, 0, 240, Confidence::medium, "a"), band(hog, 241, 481, Confidence::high, "b")},
         {band(hog, 0, 481, Confidence::high, "a")}},
        {"a second apart stays two",
         {band(hog, 0, 240), band(hog, 242, 481)},
         {band(hog, 0, 240), band(hog, 242, 481)}},
        {"another cause in between keeps all three",
         {band(hog, 0, 240), band(hot, 241, 481), band(hog, 482, 722)},
         {band(hog, 0, 240), band(hot, 241, 481), band(hog, 482, 722)}},
        {"a run of three becomes one",
         {band(hog, 0, 9, Confidence::low), band(hog, 10, 19, Confidence::high), band(hog, 20, 29, Confidence::medium)},
         {band(hog, 0, 29, Confidence::high)}},
        {"a band inside the last one keeps the later end", {band(hog, 0, 100), band(hog, 50, 60)}, {band(hog, 0, 100)}},
        {"the last second of time", {band(hog, 0, i64_max), band(hog, i64_max, i64_max)}, {band(hog, 0, i64_max)}},
    };
    // The case at the last second of time has a band that already ends at i64_max. Testing for the
    // next second as the end plus one would overflow there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::merge_bands(c.in), c.want);
    }
}

// A recording held in memory and handed out chunk by chunk, as the database would.
struct Recording {
    std::vector<Sample> samples;
    std::optional<std::int64_t> failing_at;  // loading the chunk holding this second fails
    // It is mutable because loader() and bands() are const, yet each load has to be logged.
    mutable std::vector<Chunk> loaded;       // every chunk asked for, in order

    tw::gui::ChunkLoader loader() const {
        // The returned function holds a pointer to this Recording and must not outlive it. It
        // reads the samples at the time of the call, so later changes to the recording are seen.
        return [this](const Chunk& c) -> std::expected<std::vector<Sample>, std::string> {
            // The request is logged before the failure check, so a chunk that fails to load still
            // counts as asked for.
            loaded.push_back(c);
            if (failing_at && c.from_ts <= *failing_at && *failing_at <= c.to_ts) {
                return std::unexpected("database is locked");
            }
            std::vector<Sample> out;
            for (const auto& s : samples) {
                if (c.from_ts <= s.ts && s.ts <= c.to_ts) out.push_back(s);
            }
            return out;
        };
    }

    tw::gui::BandCache bands(RangeIndex range, std::int64_t at, const BandCache* previous = nullptr,
                             std::uint32_t best_mhz = 0) const {
        // The chart samples and the loader draw on the same vector, so what compute_bands learns
        // about a chunk before loading it agrees with what the loader then returns.
        return tw::gui::compute_bands(range, at, best_mhz, tw::gui::chart_samples(samples), loader(), previous);
    }
};

// Samples `step` apart over [from, to], each with a program taking `hog_cpu` percent.
Window hog_stretch(std::int64_t from, std::int64_t to, std::int64_t step = 1, float hog_cpu = 60) {
    // Both ends are included, hence the added one: from now - 320 to now in steps of 2 gives 320 /
    // 2 + 1 = 161 samples.
    Window w(static_cast<std::size_t>((to - from) / step + 1), step, from);
    return w.program("hog", hog_cpu);
}

void append(Recording& r, const Window& w) {
    r.samples.insert(r.samples.end(), w.samples().begin(), w.samples().end());
}

TEST(ComputeBands, ChunksExplainedAndJoined) {
    const auto chunks = tw::gui::chunk_bounds(RangeIndex::hour, now);
    // With 16 chunks in the hour, a is now - 560 to now - 321, b is now - 320 to now - 81, and c
    // is now - 80 to now.
    const std::size_t n = chunks.size();
    // The last three chunks: two whole ones and the one that ends at now.
    const Chunk& a = chunks[n - 3];
    const Chunk& b = chunks[n - 2];
    const Chunk& c = chunks[n - 1];
    struct Case {
        const char* name;
        Recording rec;
        std::vector<SlowdownBand> want;
    };
    std::vector<Case> cases;
    {
        Recording r;
        // These 600 samples touch four chunks: 39 of them fall into the chunk before a, still
        // enough for a band of its own that can be joined to the rest.
        append(r, hog_stretch(now - 599, now));
        cases.push_back({"1 s apart: one band over several chunks",
                         r,
                         {band(CauseId::cpu_hog, now - 599, now, Confidence::high, hog_title)}});
    }
    {
        // Every second second from an even chunk start: the last sample of one chunk and the
        // first of the next are 2 s apart and stay apart.
        Recording r;
        // The last sample in b falls on now - 82, which is b.to_ts - 1, and the first in c on now
        // - 80. The gap of 2 s is one too many for joining.
        append(r, hog_stretch(b.from_ts, now, 2));
        cases.push_back({"2 s apart: one band per chunk",
                         r,
                         {band(CauseId::cpu_hog, b.from_ts, b.to_ts - 1, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, c.from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(a.from_ts, now));
        // Any second inside b makes the whole chunk fail. Its neighbours then end at now - 321 and
        // start at now - 80, too far apart to be joined.
        r.failing_at = b.from_ts + 5;
        cases.push_back({"a chunk that cannot be loaded is skipped",
                         r,
                         {band(CauseId::cpu_hog, a.from_ts, a.to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, c.from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(a.from_ts, a.to_ts));
        append(r, Window(240, 1, b.from_ts).cpu(3));
        append(r, hog_stretch(c.from_ts, now));
        cases.push_back({"a chunk without findings leaves a gap",
                         r,
                         {band(CauseId::cpu_hog, a.from_ts, a.to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, c.from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(a.from_ts, a.to_ts));
        append(r, Window(240, 1, b.from_ts).cpu(95));
        append(r, hog_stretch(c.from_ts, now));
        cases.push_back({"another cause between two of the same",
                         r,
                         {band(CauseId::cpu_hog, a.from_ts, a.to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_saturated, b.from_ts, b.to_ts, Confidence::medium, saturated_title),
                          band(CauseId::cpu_hog, c.from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(now - 6, now));
        cases.push_back({"seven samples in the last chunk", r, {}});
    }
    {
        Recording r;
        append(r, hog_stretch(now - 7, now));
        cases.push_back({"eight samples in the last chunk",
                         r,
                         {band(CauseId::cpu_hog, now - 7, now, Confidence::high, hog_title)}});
    }
    {
        // The first chunk reaches back before the range, and its band with it.
        Recording r;
        append(r, hog_stretch(chunks[0].from_ts, chunks[0].to_ts));
        cases.push_back({"the chunk that holds the range's start is explained whole",
                         r,
                         {band(CauseId::cpu_hog, chunks[0].from_ts, chunks[0].to_ts, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        // These 80 samples are enough for a finding, but the last one falls one second before the
        // start of the range at now - 3600, so the band is dropped.
        append(r, hog_stretch(chunks[0].from_ts, now - 3601));
        cases.push_back({"a band that ends before the range is not the range's", r, {}});
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.rec.bands(RangeIndex::hour, now).bands, k.want);
    }
}

TEST(ComputeBands, OnlyChunksWhoseSamplesChangedAreExplainedAgain) {
    Recording r;
    append(r, hog_stretch(now - 1760, now));
    // Computes the answer from scratch as a reference. It works on a copy without a failing chunk,
    // so its loads do not end up in the log of r, and it sees the samples as they are at the time
    // of the call.
    const auto fresh = [&](std::int64_t at, std::uint32_t best = 0) {
        Recording copy{r.samples, std::nullopt, {}};
        return copy.bands(RangeIndex::hour, at, nullptr, best);
    };
    const auto first = r.bands(RangeIndex::hour, now);
    // Chunks with fewer than 8 samples are never loaded: half an hour holds 8 chunks.
    ASSERT_EQ(r.loaded.size(), 8u);
    // Chunks that were never loaded have an entry in the cache too: 16 entries against 8 loads.
    ASSERT_EQ(first.chunks.size(), tw::gui::chunk_bounds(RangeIndex::hour, now).size());

    struct Step {
        const char* name;
        std::function<void(Recording&)> change;
        std::int64_t at;
        std::uint32_t best;
        std::vector<std::int64_t> loaded;  // the starts of the chunks explained again
    };
    // A const integer initialised from a constant can be read in the lambdas below without being
    // captured. They would no longer compile if it became a variable.
    const std::int64_t last = now - 80;  // start of the chunk that holds now
    // The steps build on each other, in both the recording and the cache, so their order matters.
    // Thinning leaves 24 of 240 samples, still above the minimum of eight. At now + 200 no sample
    // is new, but the chunk starting at last now ends at now + 159 instead of now + 60 and is
    // loaded again, while the new chunk from now + 160 is empty and is not. A different best clock
    // invalidates all eight.
    const std::vector<Step> steps = {
        {"nothing new", [](Recording&) {}, now, 0, {}},
        {"a minute recorded into the last chunk",
         [](Recording& x) { append(x, hog_stretch(now + 1, now + 60)); },
         now + 60,
         0,
         {last}},
        {"a chunk thinned to one sample per 10 s",
         [](Recording& x) {
             std::erase_if(x.samples,
                           [](const Sample& s) { return s.ts >= last - 480 && s.ts < last - 240 && s.ts % 10 != 0; });
         },
         now + 60,
         0,
         {last - 480}},
        {"the clock moved on into a new chunk", [](Recording&) {}, now + 200, 0, {last}},
        {"another best clock",
         [](Recording&) {},
         now + 200,
         3000,
         {last - 1680, last - 1440, last - 1200, last - 960, last - 720, last - 480, last - 240, last}},
    };
    tw::gui::BandCache cache = first;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(r);
        r.loaded.clear();
        // The new cache is complete before it is assigned, so the old one can serve as the
        // previous result during the call.
        cache = r.bands(RangeIndex::hour, step.at, &cache, step.best);
        std::vector<std::int64_t> starts;
        for (const Chunk& c : r.loaded) starts.push_back(c.from_ts);
        EXPECT_EQ(starts, step.loaded);
        // Reuse may save loads but must not change the result, so bands and chunk entries have to
        // equal those computed from scratch.
        const auto want = fresh(step.at, step.best);
        EXPECT_EQ(cache.bands, want.bands);
        EXPECT_EQ(cache.chunks, want.chunks);
    }

    // A chunk that could not be loaded is left out, and loaded again the next time.
    r.failing_at = last - 100;
    r.loaded.clear();
    // The best clock changes from 3000 to 2000 to have every chunk with enough samples loaded
    // again. With the same value the cached entry would be reused and the failure never reached.
    cache = r.bands(RangeIndex::hour, now + 201, &cache, 2000);
    EXPECT_EQ(r.loaded.size(), 8u);
    EXPECT_EQ(cache.chunks.size(), tw::gui::chunk_bounds(RangeIndex::hour, now + 201).size() - 1);
    r.failing_at.reset();
    r.loaded.clear();
    cache = r.bands(RangeIndex::hour, now + 202, &cache, 2000);
    // Only the chunk from last - 240, which holds the failing second last - 100, has no entry to
    // reuse. The last chunk has grown by a second but holds no samples, so it is not loaded.
    ASSERT_EQ(r.loaded.size(), 1u);
    EXPECT_EQ(r.loaded[0].from_ts, last - 240);
    EXPECT_EQ(cache.chunks, fresh(now + 202, 2000).chunks);
}

}  // namespace
