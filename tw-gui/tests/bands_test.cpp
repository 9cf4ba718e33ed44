#include "bands.h"

#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window_builder.h"

namespace tw::gui {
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

constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
const std::string hog_title = "hog was using a large share of the CPU";
const std::string saturated_title = "CPU was saturated by many programs at once";

TEST(BandCache, ServesTheSameRangeUpTo59SecondsUnlessForced) {
    const BandCache cached{.bands = {}, .range = RangeIndex::day, .computed_at = now};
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
        {"an empty result is a result", BandCache{.bands = {}, .range = RangeIndex::hour, .computed_at = now},
         RangeIndex::hour, now + 30, false, true},
        {"an age beyond the 64-bit range", BandCache{.bands = {}, .range = RangeIndex::hour, .computed_at = i64_min},
         RangeIndex::hour, i64_max, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::gui::cache_serves(c.cache, c.range, c.at, c.force), c.want) << c.name;
    }
}

TEST(ChunkBounds, ConsecutiveChunksWithoutOverlapOrGap) {
    struct Case {
        RangeIndex range;
        std::size_t count;
        std::int64_t len;
    };
    const std::vector<Case> cases = {
        {RangeIndex::hour, 15, 240},
        {RangeIndex::six_hours, 90, 240},
        {RangeIndex::day, 359, 240},
        {RangeIndex::week, 400, 1512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tw::gui::range_label(c.range));
        EXPECT_EQ(tw::gui::chunk_length(c.range), c.len);
        for (const std::int64_t end : {now, i64_max}) {
            const auto chunks = tw::gui::chunk_bounds(c.range, end);
            ASSERT_EQ(chunks.size(), c.count);
            EXPECT_EQ(chunks.front().from_ts, end + tw::gui::range_offset(c.range));
            EXPECT_EQ(chunks.front().to_ts, chunks.front().from_ts + c.len);
            EXPECT_EQ(chunks.back().to_ts, end);
            for (std::size_t i = 1; i < chunks.size(); ++i) {
                EXPECT_EQ(chunks[i].from_ts, chunks[i - 1].to_ts + 1) << i;
                EXPECT_LE(chunks[i].to_ts - chunks[i].from_ts, c.len) << i;
            }
        }
    }
    // The last hour: 14 full chunks of 241 s, then the rest up to now.
    const auto hour = tw::gui::chunk_bounds(RangeIndex::hour, now);
    EXPECT_EQ(hour[1], (Chunk{now - 3359, now - 3119}));
    EXPECT_EQ(hour.back(), (Chunk{now - 226, now}));
    // A range that starts before the first representable second is cut there.
    const auto early = tw::gui::chunk_bounds(RangeIndex::hour, i64_min + 100);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], (Chunk{i64_min, i64_min + 100}));
}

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::merge_bands(c.in), c.want);
    }
}

// A recording held in memory and handed out chunk by chunk, as the database would.
struct Recording {
    std::vector<Sample> samples;
    std::optional<std::int64_t> failing_at;  // loading the chunk holding this second fails

    tw::gui::ChunkLoader loader() const {
        return [this](const Chunk& c) -> std::expected<std::vector<Sample>, std::string> {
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
};

// Samples `step` apart over [from, to], each with a program taking `hog_cpu` percent.
Window hog_stretch(std::int64_t from, std::int64_t to, std::int64_t step = 1, float hog_cpu = 60) {
    Window w(static_cast<std::size_t>((to - from) / step + 1), step, from);
    return w.program("hog", hog_cpu);
}

void append(Recording& r, const Window& w) {
    r.samples.insert(r.samples.end(), w.samples().begin(), w.samples().end());
}

TEST(ComputeBands, ChunksExplainedAndJoined) {
    const auto chunks = tw::gui::chunk_bounds(RangeIndex::hour, now);
    struct Case {
        const char* name;
        Recording rec;
        std::vector<SlowdownBand> want;
    };
    std::vector<Case> cases;
    {
        Recording r;
        append(r, hog_stretch(now - 599, now));
        cases.push_back({"1 s apart: one band over several chunks",
                         r,
                         {band(CauseId::cpu_hog, now - 599, now, Confidence::high, hog_title)}});
    }
    {
        // Every second second: neighbouring chunks' samples are 2 s apart and stay apart.
        Recording r;
        append(r, hog_stretch(chunks[13].from_ts, now, 2));
        const auto& c13 = chunks[13];
        const auto& c14 = chunks[14];
        cases.push_back({"2 s apart: one band per chunk",
                         r,
                         {band(CauseId::cpu_hog, c13.from_ts, c13.to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, c14.from_ts + 1, now - 1, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(chunks[12].from_ts, now));
        r.failing_at = chunks[13].from_ts + 5;
        cases.push_back({"a chunk that cannot be loaded is skipped",
                         r,
                         {band(CauseId::cpu_hog, chunks[12].from_ts, chunks[12].to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, chunks[14].from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(chunks[12].from_ts, chunks[12].to_ts));
        append(r, Window(241, 1, chunks[13].from_ts).cpu(3));
        append(r, hog_stretch(chunks[14].from_ts, now));
        cases.push_back({"a chunk without findings leaves a gap",
                         r,
                         {band(CauseId::cpu_hog, chunks[12].from_ts, chunks[12].to_ts, Confidence::high, hog_title),
                          band(CauseId::cpu_hog, chunks[14].from_ts, now, Confidence::high, hog_title)}});
    }
    {
        Recording r;
        append(r, hog_stretch(chunks[12].from_ts, chunks[12].to_ts));
        append(r, Window(241, 1, chunks[13].from_ts).cpu(95));
        append(r, hog_stretch(chunks[14].from_ts, now));
        cases.push_back(
            {"another cause between two of the same",
             r,
             {band(CauseId::cpu_hog, chunks[12].from_ts, chunks[12].to_ts, Confidence::high, hog_title),
              band(CauseId::cpu_saturated, chunks[13].from_ts, chunks[13].to_ts, Confidence::medium, saturated_title),
              band(CauseId::cpu_hog, chunks[14].from_ts, now, Confidence::high, hog_title)}});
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::compute_bands(RangeIndex::hour, now, 0, c.rec.loader()), c.want);
    }
}

}  // namespace
