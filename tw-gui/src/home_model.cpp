/*
 * Derives what the home page shows from a reply: a status, a strip of half-hour slots over the
 * last 24 hours, and the bands that get a card. strip_slots builds the strip, strip_slot_at turns
 * a pointer offset into a slot index, and strip_tooltip describes that slot. Slots and cards refer
 * to bands by index, so they hold only for the reply they were built from.
 */
#include "home_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "window_text.h"

namespace tw::gui {

std::string slowdown_summary(std::size_t bands) {
    if (bands == 0) return "No slowdowns in the last 24 hours";
    if (bands == 1) return "1 slowdown in the last 24 hours, explained below";
    return fmt::format("{} slowdowns in the last 24 hours, explained below", bands);
}

HomeStatus home_status(const LoadReply& reply, bool recorder_running) {
    const std::optional<std::int64_t> age = reply.latest ? std::optional(reply.now - reply.latest->ts) : std::nullopt;
    // Counts as recording only when the recorder runs and its latest reading is fresh enough. The
    // search goes from the back, so of several recent bands the last in the reply gives the
    // headline.
    if (recorder_running && age && *age < watched_max_age_s) {
        const auto slow = std::find_if(reply.bands.rbegin(), reply.bands.rend(),
                                       [&](const SlowdownBand& b) { return reply.now - b.to_ts <= slow_now_window_s; });
        if (slow != reply.bands.rend()) {
            return {StatusTone::slow, fmt::format("Slow right now: {}", cause_headline(slow->cause)),
                    slowdown_summary(reply.bands.size())};
        }
        return {StatusTone::smooth, "Running smoothly right now", slowdown_summary(reply.bands.size())};
    }
    std::string why;
    // The order sets which reason is named: a stopped recorder with an old reading is reported by
    // the reading's age, and the last text is left for a fresh reading without a running recorder.
    if (!age) why = "Nothing recorded yet. Start recording so there's something to explain later.";
    else if (*age >= watched_max_age_s)
        why = fmt::format("Last recorded {} ago. Slowdowns while it's off can't be explained.", duration_text(*age));
    else why = "The recorder isn't running, so new slowdowns won't be explained.";
    return {StatusTone::not_recording, "Not recording", std::move(why)};
}

ColourRole tone_role(StatusTone tone) {
    switch (tone) {
        case StatusTone::not_recording: return ColourRole::faint;
        case StatusTone::smooth: return ColourRole::good_text;
        case StatusTone::slow: return ColourRole::warn_text;
    }
    return ColourRole::faint;
}

namespace {

// floor((ts - start) / 1800) in floating point, as a wide integer so far-off times do not wrap.
double slot_of(double ts, std::int64_t start) {
    // 1799 s after start is slot 0 and 1800 s is slot 1. One second before start gives -1, where
    // truncation would give 0 and let it into the strip.
    return std::floor((ts - static_cast<double>(start)) / static_cast<double>(strip_slot_s));
}

}  // namespace

StripSlots strip_slots(const LoadReply& reply) {
    StripSlots slots{};
    const std::int64_t start = reply.now - 86400;
    constexpr double last = strip_slot_count - 1;
    for (const ChartPoint& pt : reply.points) {
        const double i = slot_of(pt.ts, start);
        // Tested before the cast, since casting a negative or oversized double to size_t is
        // undefined.
        if (i >= 0 && i <= last) slots[static_cast<std::size_t>(i)].state = SlotState::recorded;
    }
    // Bands come after the points, so a slowdown replaces a recorded slot. A band from 1000 to
    // 4000 s after start marks slots 0 to 2; one reaching over an end of the strip is cut to it.
    for (std::size_t b = 0; b < reply.bands.size(); ++b) {
        const SlowdownBand& band = reply.bands[b];
        double hi = slot_of(static_cast<double>(band.to_ts), start);
        if (hi < 0) continue;
        const double lo = std::max(0.0, slot_of(static_cast<double>(band.from_ts), start));
        hi = std::min(hi, last);
        if (lo > hi) continue;
        for (auto i = static_cast<std::size_t>(lo); i <= static_cast<std::size_t>(hi); ++i) {
            StripSlot& s = slots[i];
            // Where bands overlap the higher confidence keeps the slot, and on a tie the earlier
            // band.
            if (s.state == SlotState::slowdown && s.confidence >= band.confidence) continue;
            s = {SlotState::slowdown, band.confidence, b};
        }
    }
    return slots;
}

std::size_t strip_slot_at(float dx, float width) {
    // Written as a negation so that NaN is caught too.
    if (!(width > 0)) return 0;
    const float i = std::trunc(dx / (width / static_cast<float>(strip_slot_count)));
    if (!(i > 0)) return 0;
    // The cap at 1e6 keeps a huge offset within what the cast can hold. With slots 10 px wide, an
    // offset of 25 gives slot 2.
    return std::min(static_cast<std::size_t>(std::min(i, 1e6f)), strip_slot_count - 1);
}

SlotLook slot_look(const StripSlot& slot) {
    switch (slot.state) {
        case SlotState::nothing: return {ColourRole::panel, std::nullopt};
        case SlotState::recorded: return {ColourRole::good_bg, std::nullopt};
        case SlotState::slowdown: break;
    }
    const ConfidenceRoles r = confidence_roles(slot.confidence);
    return {r.fill, r.text};
}

std::string strip_tooltip(const LoadReply& reply, const StripSlots& slots, std::size_t i) {
    // Must use the same start as strip_slots, or times and states drift apart. i is not checked
    // and has to be a valid slot index.
    const std::int64_t from = reply.now - 86400 + strip_slot_s * static_cast<std::int64_t>(i);
    const StripSlot& s = slots[i];
    std::string what;
    switch (s.state) {
        case SlotState::slowdown:
            what = fmt::format("{}. Click to see why.", cause_headline(reply.bands[s.band].cause));
            break;
        case SlotState::recorded: what = "No slowdowns"; break;
        case SlotState::nothing: what = "Not recording"; break;
    }
    return fmt::format("{} to {}\n{}", short_time_text(from, reply.now),
                       short_time_text(from + strip_slot_s, reply.now), what);
}

// Darkening the premultiplied colour and the alpha alike leaves the straight colour nearly as it
// was and makes it more see-through: a channel of 200 at alpha 255 becomes 150 premultiplied at
// alpha 191, which is 200 again.
Rgba hovered_slot_fill(Rgba fill) {
    const auto darken = [](int c) { return static_cast<int>(std::trunc(0.75 * c + 0.5)); };
    const int a = darken(fill.a);
    // Also keeps the division by a below from dividing by zero.
    if (a == 0) return Rgba{0, 0, 0, 0};
    // Premultiply, darken, and back to straight alpha.
    const auto channel = [&](std::uint8_t c) {
        const int pre = darken(static_cast<int>(std::lround(c * fill.a / 255.0)));
        return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(pre * 255.0 / a)), 0, 255));
    };
    return Rgba{channel(fill.r), channel(fill.g), channel(fill.b), static_cast<std::uint8_t>(a)};
}

std::vector<std::size_t> card_bands(const LoadReply& reply) {
    std::vector<std::size_t> out;
    // Runs from the last band backwards and stores i - 1, so the unsigned counter stops at 0
    // without wrapping: five bands give 4, 3, 2 and so on up to the card limit.
    for (std::size_t i = reply.bands.size(); i > 0 && out.size() < max_slowdown_cards; --i) out.push_back(i - 1);
    return out;
}

}  // namespace tw::gui
