// What the home, sensors and about pages decide, without the toolkit.

#include "home_model.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "info_pages_model.h"

namespace {

using tw::CauseId;
using tw::Confidence;
using namespace tw::gui;

constexpr std::int64_t now = 1'700'000'000;
// The strip covers the 24 hours up to `now`, not a calendar day, so it begins at 22:13:20 UTC the
// evening before.
constexpr std::int64_t day_start = now - 86400;

ChartPoint point_at(double ts) {
    ChartPoint pt;
    pt.ts = ts;
    return pt;
}

// An empty optional stands for a reading that couldn't be had, which is not the same as false or
// 0. Readings not passed here stay at their defaults.
tw::SensorReading reading(std::optional<bool> ac, std::optional<std::uint8_t> batt, std::optional<bool> saver) {
    tw::SensorReading r;
    r.ac = ac;
    r.batt = batt;
    r.saver = saver;
    return r;
}

// The title is the same for every band, whatever its cause, and differs from the sentence the
// pages are expected to show, so a page that printed it unchanged would fail.
SlowdownBand band(std::int64_t from, std::int64_t to, Confidence c, CauseId cause = CauseId::cpu_hog) {
    return SlowdownBand{"A program was hogging the CPU", cause, from, to, c};
}

// `latest_age` is in seconds before `now`; without it the reply has no latest sample, as when
// nothing was ever recorded. Bands are kept in the order given, which matters because results
// refer to them by index.
LoadReply reply_with(std::optional<std::int64_t> latest_age, std::vector<SlowdownBand> bands = {}) {
    LoadReply r;
    r.now = now;
    if (latest_age) {
        tw::Sample s;
        s.ts = now - *latest_age;
        r.latest = s;
    }
    r.bands = std::move(bands);
    return r;
}

TEST(HomeStatus, FollowsTheRecorderTheSampleAgeAndTheNewestBand) {
    struct Case {
        const char* what;
        bool running;
        std::optional<std::int64_t> age;
        std::vector<SlowdownBand> bands;
        StatusTone tone;
        std::string headline;
        std::string subline;
    };
    const std::string none = "No slowdowns in the last 24 hours";
    // Both limits are inclusive: a sample 30 s old is still fresh and 31 s is stale, a band that
    // ended 300 s ago still counts as slow and 301 s doesn't. A stale sample outranks a band that
    // is still going on. In the case with two bands the first has another cause, so naming the
    // wrong one would change the headline.
    const Case cases[] = {
        {"recording and fresh", true, 30, {}, StatusTone::smooth, "Running smoothly right now", none},
        {"a band ended 300 s ago",
         true,
         30,
         {band(now - 900, now - 300, Confidence::medium)},
         StatusTone::slow,
         "Slow right now: One program hogged the CPU",
         "1 slowdown in the last 24 hours, explained below"},
        {"a band ended 301 s ago",
         true,
         30,
         {band(now - 900, now - 301, Confidence::high)},
         StatusTone::smooth,
         "Running smoothly right now",
         "1 slowdown in the last 24 hours, explained below"},
        {"the newest band in the list names it",
         true,
         0,
         {band(now - 400, now - 100, Confidence::high, CauseId::memory), band(now - 200, now - 10, Confidence::low)},
         StatusTone::slow,
         "Slow right now: One program hogged the CPU",
         "2 slowdowns in the last 24 hours, explained below"},
        {"stale by 31 s",
         true,
         31,
         {band(now - 100, now, Confidence::high)},
         StatusTone::not_recording,
         "Not recording",
         "Last recorded 31 s ago. Slowdowns while it's off can't be explained."},
        {"fresh but no recorder",
         false,
         10,
         {},
         StatusTone::not_recording,
         "Not recording",
         "The recorder isn't running, so new slowdowns won't be explained."},
        {"nothing recorded",
         true,
         std::nullopt,
         {},
         StatusTone::not_recording,
         "Not recording",
         "Nothing recorded yet. Start recording so there's something to explain later."},
    };
    for (const Case& c : cases) {
        const HomeStatus s = home_status(reply_with(c.age, c.bands), c.running);
        EXPECT_EQ(s.tone, c.tone) << c.what;
        EXPECT_EQ(s.headline, c.headline) << c.what;
        EXPECT_EQ(s.subline, c.subline) << c.what;
    }
    EXPECT_EQ(tone_role(StatusTone::not_recording), tw::gui::ColourRole::faint);
    EXPECT_EQ(tone_role(StatusTone::smooth), tw::gui::ColourRole::good_text);
    EXPECT_EQ(tone_role(StatusTone::slow), tw::gui::ColourRole::warn_text);
}

TEST(HomeStrip, SlotsTakeRecordingsThenBandsByConfidence) {
    // A slot is 1800 s, so the 48 of them fill the 86400 s exactly and slot 47 ends at `now`.
    const auto slot_start = [](int i) { return day_start + 1800 * i; };
    struct Want {
        std::size_t slot;
        StripSlot is;
    };
    struct Case {
        const char* what;
        std::vector<double> points;
        std::vector<SlowdownBand> bands;
        // The number in a slowdown slot is the index of its band in the reply's list.
        std::vector<Want> want;  // slots not named are state 0
    };
    const StripSlot rec{SlotState::recorded};
    // A point at `now` would fall in slot 48, which doesn't exist, so it is dropped, while half a
    // second before the end of slot 3 still counts for slot 3. A band also takes the slot its last
    // second falls in: one ending at slot_start(6) marks 6 as well as 5, and a later band of equal
    // confidence can't take 6 from it, only 7.
    const Case cases[] = {
        {"points mark their slot; outside the day they are dropped",
         {static_cast<double>(slot_start(0)), slot_start(3) + 1799.5, static_cast<double>(now),
          static_cast<double>(day_start - 1)},
         {},
         {{0, rec}, {3, rec}}},
        {"equal confidence keeps the earlier band",
         {},
         {band(slot_start(5), slot_start(6), Confidence::medium),
          band(slot_start(6), slot_start(7), Confidence::medium)},
         {{5, {SlotState::slowdown, Confidence::medium, 0}},
          {6, {SlotState::slowdown, Confidence::medium, 0}},
          {7, {SlotState::slowdown, Confidence::medium, 1}}}},
        {"a higher confidence takes the slot, a lower one does not",
         {static_cast<double>(slot_start(10))},
         {band(slot_start(10), slot_start(10) + 60, Confidence::low),
          band(slot_start(10) + 100, slot_start(11), Confidence::high),
          band(slot_start(11), slot_start(11) + 10, Confidence::medium)},
         {{10, {SlotState::slowdown, Confidence::high, 1}}, {11, {SlotState::slowdown, Confidence::high, 1}}}},
        {"a band before the day starts at slot 0, one after now is cut at 47",
         {},
         {band(day_start - 5000, slot_start(1), Confidence::low), band(now - 100, now + 99999, Confidence::high)},
         {{0, {SlotState::slowdown, Confidence::low, 0}},
          {1, {SlotState::slowdown, Confidence::low, 0}},
          {47, {SlotState::slowdown, Confidence::high, 1}}}},
        {"bands wholly outside are skipped",
         {},
         {band(day_start - 9000, day_start - 1, Confidence::high), band(now + 1800, now + 3600, Confidence::high)},
         {}},
    };
    for (const Case& c : cases) {
        // The strip is built from points and bands alone, so a reply without a latest sample will
        // do.
        LoadReply r = reply_with(std::nullopt, c.bands);
        for (double ts : c.points) r.points.push_back(point_at(ts));
        StripSlots want{};
        for (const Want& w : c.want) want[w.slot] = w.is;
        const StripSlots got = strip_slots(r);
        for (std::size_t i = 0; i < strip_slot_count; ++i) {
            EXPECT_EQ(got[i].state, want[i].state) << c.what << ", slot " << i;
            // Confidence and band index are compared only where a slowdown is expected; in other
            // slots they aren't checked.
            if (want[i].state == SlotState::slowdown) {
                EXPECT_EQ(got[i].confidence, want[i].confidence) << c.what << ", slot " << i;
                EXPECT_EQ(got[i].band, want[i].band) << c.what << ", slot " << i;
            }
        }
    }
}

TEST(HomeStrip, HoverLooksAndTooltips) {
    struct At {
        float dx;
        std::size_t slot;
    };
    // 480 px over 48 slots is 10 px each, so 9.99 is still slot 0 and 10 is slot 1. Positions off
    // either end go to the nearest slot, so the result can always be used as an index.
    for (const At& a : {At{-5, 0}, At{0, 0}, At{9.99f, 0}, At{10, 1}, At{479.9f, 47}, At{900, 47}}) {
        EXPECT_EQ(strip_slot_at(a.dx, 480), a.slot) << a.dx;
    }
    EXPECT_EQ(slot_look({SlotState::nothing}), (SlotLook{ColourRole::panel, std::nullopt}));
    EXPECT_EQ(slot_look({SlotState::recorded}), (SlotLook{ColourRole::good_bg, std::nullopt}));
    // Low confidence keeps the plain panel fill and is told apart from an empty slot only by its
    // second colour.
    EXPECT_EQ(slot_look({SlotState::slowdown, Confidence::low}), (SlotLook{ColourRole::panel, ColourRole::muted}));
    EXPECT_EQ(slot_look({SlotState::slowdown, Confidence::medium}),
              (SlotLook{ColourRole::warn_bg, ColourRole::warn_text}));
    EXPECT_EQ(slot_look({SlotState::slowdown, Confidence::high}), (SlotLook{ColourRole::bad_bg, ColourRole::bad_text}));

    // 75 % of each premultiplied channel; an opaque fill keeps its hue and turns 191 opaque.
    EXPECT_EQ(hovered_slot_fill(Rgba{200, 100, 0, 255}), (Rgba{200, 100, 0, 191}));
    // A fully transparent fill has no colour to keep and must stay all zeros.
    EXPECT_EQ(hovered_slot_fill(Rgba{0, 0, 0, 0}), (Rgba{0, 0, 0, 0}));

    // Slot 46 starts 82800 s into the strip, an hour before `now`, hence 21:13. The point below
    // marks slot 45 as recorded and slot 0 stays empty, so the three tooltips cover the three
    // states.
    LoadReply r = reply_with(10, {band(day_start + 1800 * 46, day_start + 1800 * 46 + 60, Confidence::high)});
    r.points.push_back(point_at(static_cast<double>(day_start + 1800 * 45)));
    const StripSlots slots = strip_slots(r);
    // TZ=UTC in the test environment: now is 22:13:20.
    EXPECT_EQ(strip_tooltip(r, slots, 46), "21:13 to 21:43\nOne program hogged the CPU. Click to see why.");
    EXPECT_EQ(strip_tooltip(r, slots, 45), "20:43 to 21:13\nNo slowdowns");
    // This slot lies on the previous calendar day, so both of its times carry the weekday.
    EXPECT_EQ(strip_tooltip(r, slots, 0), "Mon 22:13 to Mon 22:43\nNot recording");
}

TEST(HomeCards, NewestFirstAtMostFifty) {
    LoadReply r = reply_with(10);
    // Bands are added oldest first, 600 s apart, so index 59 is the newest.
    for (int i = 0; i < 60; ++i)
        r.bands.push_back(band(now - 60000 + i * 600, now - 60000 + i * 600 + 300, Confidence::low));
    // Cards are indices into the reply's bands, not copies. Counting down from 59, the fiftieth is
    // 10, and the ten oldest are left out.
    const auto cards = card_bands(r);
    ASSERT_EQ(cards.size(), 50u);
    EXPECT_EQ(cards.front(), 59u);
    EXPECT_EQ(cards.back(), 10u);
    EXPECT_TRUE(card_bands(reply_with(10)).empty());
    EXPECT_EQ(slowdown_summary(0), "No slowdowns in the last 24 hours");
}

TEST(SensorRows, ValuesAndMissingReadings) {
    tw::Sample s;
    // An exact tie when rounded to a whole number: it goes to the even side, so 12.5 shows as 12%.
    // The 0.25 GB of swap below becomes 0.2 in the same way.
    s.cpu = 12.5f;
    s.mem_used = 3ull << 30;
    s.mem_total = 16ull << 30;
    s.swap_used = (1ull << 30) / 4;
    // One and a half times 2^20 bytes. The MB and GB on this page are powers of two, so this reads
    // 1.5 MB/s.
    s.disk = 3 * (1ull << 20) / 2;
    struct Case {
        const char* what;
        tw::SensorReading sensors;
        std::vector<std::optional<std::string>> want;  // the ten sensor rows after the four fixed ones
    };
    const auto absent = std::nullopt;
    tw::SensorReading all = reading(false, 42, true);
    all.temp = 54.3f;
    all.fpct = 80.f;
    all.gpu = 10.f;
    // Also a tie, but here the even neighbour is above, so it shows as 62 C.
    all.gtemp = 61.5f;
    // 5 has two bits set, and the row names two reasons, joined by a comma.
    all.gthr = tw::GpuThrottleBits{5};
    all.dq = 0.25f;
    all.dlat = 2.5f;
    // Shown both as pages and as bytes: 256 pages a second come to 1.0 MB/s at 4 KiB a page.
    all.pgo = 256.f;
    all.dbusy = 33.f;
    // A battery level alone isn't enough for the battery row: without the mains state the row has
    // no value.
    tw::SensorReading no_mains = reading(std::nullopt, 42, std::nullopt);
    // Zero means the bits were read and none was set, so the row says "none"; a missing reading
    // leaves it without a value.
    no_mains.gthr = tw::GpuThrottleBits{0};
    const Case cases[] = {
        {"nothing read", {}, {absent, absent, absent, absent, absent, absent, absent, absent, absent, absent}},
        {"on battery with saver, throttled",
         all,
         {"42%, on battery, Battery Saver on", "54 C (hottest system sensor)", "80% of rated maximum", "10%", "62 C",
          "heat, hardware slowdown", "2.5 ms per request", "0.25 requests waiting", "33% of the time",
          "256 pages/s written out (1.0 MB/s)"}},
        {"battery without mains state, no throttling",
         no_mains,
         {absent, absent, absent, absent, absent, "none", absent, absent, absent, absent}},
    };
    for (const Case& c : cases) {
        s.sensors = c.sensors;
        const auto rows = sensor_rows(s);
        // The number of rows stays at 14 however many readings are missing, so rows keep their
        // places. The test must stop here on failure because the lines below index up to 13.
        ASSERT_EQ(rows.size(), 14u) << c.what;
        EXPECT_EQ(rows[0], (tw::sensors::SensorRow{"CPU", "12%"})) << c.what;
        EXPECT_EQ(rows[1], (tw::sensors::SensorRow{"Memory", "3.0 of 16.0 GB used"})) << c.what;
        EXPECT_EQ(rows[2], (tw::sensors::SensorRow{"Swap / pagefile", "0.2 GB in use"})) << c.what;
        EXPECT_EQ(rows[3], (tw::sensors::SensorRow{"Disk throughput", "1.5 MB/s"})) << c.what;
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_EQ(rows[4 + i].value, c.want[i]) << c.what << ", " << rows[4 + i].label;
    }
}

TEST(AboutRows, WithAndWithoutAReplyAndTheRecorderProgram) {
    LoadReply r = reply_with(10);
    r.span.count = 120;
    // An hour before `now` and ten seconds before it: 21:13:20 to 22:13:10, shown without the
    // seconds. Like the strip's tooltips, this relies on the tests running in UTC.
    r.span.first_ts = now - 3600;
    r.span.last_ts = now - 10;
    // Its span is left at the defaults, so the page shows 0 samples and has no "Covers" row, as
    // there are no times to give.
    LoadReply failed = reply_with(std::nullopt);
    failed.error = "can't open database";
    struct Case {
        const char* what;
        // Null means that no reply has come yet, which leaves out the sample count altogether; a
        // failed reply still shows it as 0.
        const LoadReply* reply;
        std::optional<std::filesystem::path> cli;
        std::vector<AboutRow> want;
    };
    const Case cases[] = {
        {"no reply yet, no tw", nullptr, std::nullopt, {{"Database", "/d/tw.db"}, {"Recorder program", "not found"}}},
        {"a reply over the whole table",
         &r,
         "/bin/tw",
         {{"Database", "/d/tw.db"},
          {"Samples recorded", "120"},
          {"Covers", "21:13 to 22:13"},
          {"Recorder program", "/bin/tw"}}},
        {"a failed reply",
         &failed,
         std::nullopt,
         {{"Database", "/d/tw.db"}, {"Samples recorded", "0"}, {"Recorder program", "not found"}}},
    };
    // Compares the whole list, so a row too many, one missing or a changed order fails as well as
    // a wrong value.
    for (const Case& c : cases) EXPECT_EQ(about_rows("/d/tw.db", c.reply, c.cli), c.want) << c.what;
}

}  // namespace
