#pragma once
// What the home page decides, as plain values: the status headline and its tone, the line under
// it, and the 48 half-hour slots of the 24-hour strip with their colours and tooltips.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "colour_role.h"
#include "loader.h"
#include "palette.h"
#include "tw/rules.h"

namespace tw::gui {

// The summary of the reply's bands: "No slowdowns in the last 24 hours", ...
std::string slowdown_summary(std::size_t bands);

enum class StatusTone : std::uint8_t { not_recording = 0, smooth = 1, slow = 2 };

struct HomeStatus {
    StatusTone tone = StatusTone::not_recording;
    std::string headline;
    std::string subline;

    friend bool operator==(const HomeStatus&, const HomeStatus&) = default;
};

// A sample younger than this (by the reply's `now`) counts as the recorder watching.
inline constexpr std::int64_t watched_max_age_s = 31;
// A band that ended at most this long before `now` means the machine is slow right now.
inline constexpr std::int64_t slow_now_window_s = 300;

// Decided on the reply's `now`, never the wall clock.
HomeStatus home_status(const LoadReply& reply, bool recorder_running);

ColourRole tone_role(StatusTone tone);

enum class SlotState : std::uint8_t { nothing = 0, recorded = 1, slowdown = 2 };

struct StripSlot {
    SlotState state = SlotState::nothing;
    Confidence confidence = Confidence::low;  // meaningful for a slowdown
    std::size_t band = 0;                     // index into the reply's bands, for a slowdown

    friend bool operator==(const StripSlot&, const StripSlot&) = default;
};

inline constexpr std::size_t strip_slot_count = 48;
inline constexpr std::int64_t strip_slot_s = 1800;
using StripSlots = std::array<StripSlot, strip_slot_count>;

// Slot i covers [now - 86400 + 1800 i, now - 86400 + 1800 (i + 1)). Recorded points first, then
// each band in list order; a band takes a slot unless one of equal or higher confidence holds it.
StripSlots strip_slots(const LoadReply& reply);

// The slot under a pointer `dx` from the strip's left edge, for a strip `width` wide: clamped
// into 0..47.
std::size_t strip_slot_at(float dx, float width);

struct SlotLook {
    ColourRole fill = ColourRole::panel;
    std::optional<ColourRole> outline;

    friend bool operator==(const SlotLook&, const SlotLook&) = default;
};
SlotLook slot_look(const StripSlot& slot);

// "{start} to {end}\n{label}" for slot i.
std::string strip_tooltip(const LoadReply& reply, const StripSlots& slots, std::size_t i);

// The hovered slot's fill: each premultiplied channel (red, green, blue, alpha) at 0.75, to the
// nearest integer, given and returned with straight alpha as the toolkit blends.
Rgba hovered_slot_fill(Rgba fill);

// The newest bands first, at most 50 of them: indexes into the reply's bands.
inline constexpr std::size_t max_slowdown_cards = 50;
std::vector<std::size_t> card_bands(const LoadReply& reply);

}  // namespace tw::gui
