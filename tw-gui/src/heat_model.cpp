/*
 * Turns a heat summary into a toned verdict and five labelled figures, and a reply's points into
 * the speed and load chart. The functions keep no state. Verdict and figures both take a missing
 * peak_c to mean no readings, and both write durations with heat_duration_text, so the same span
 * reads alike in either place.
 */
#include "heat_model.h"

#include <fmt/format.h>

#include "window_text.h"

namespace tw::gui {

namespace {

// Seconds below full speed while hot from which the verdict is bad, even with no time at 95 C.
constexpr std::int64_t slowed_bad_s = 120;
constexpr float warm_idle_c = 65.0f;

}  // namespace

ToneColours tone_colours(Tone tone) {
    switch (tone) {
        case Tone::bad: return {ColourRole::bad_text, ColourRole::bad_bg};
        case Tone::warn: return {ColourRole::warn_text, ColourRole::warn_bg};
        case Tone::good: return {ColourRole::good_text, ColourRole::good_bg};
        case Tone::muted: break;
    }
    return {ColourRole::muted, ColourRole::panel};
}

HeatVerdict heat_verdict(const HeatSummary& h) {
    // Has to come first, since the rules below read the peak without checking it.
    if (!h.peak_c) {
        return {Tone::muted,
                "No temperature readings in this range. This machine may not expose a temperature sensor."};
    }
    const float peak = *h.peak_c;
    // Either condition is enough, but the slowdown is mentioned only from 120 s. With hot95_s 0
    // and slowed_hot_s 150 the text says "2 min", as 2.5 rounds to even; with hot95_s 10 and
    // slowed_hot_s 119 it names the peak alone.
    if (h.hot95_s > 0 || h.slowed_hot_s >= slowed_bad_s) {
        const std::string slowed =
            h.slowed_hot_s >= slowed_bad_s
                ? fmt::format(" and it ran below full speed for {} while hot", heat_duration_text(h.slowed_hot_s))
                : std::string();
        return {Tone::bad, fmt::format("Running too hot: peaked at {:.0f} C{}. Check vents and fans for dust, and "
                                       "avoid soft surfaces.",
                                       peak, slowed)};
    }
    // Reached only with no time at 95 C and less than 120 s of slowdown, so the milder wording
    // fits.
    if (h.hot90_s > 0) {
        return {Tone::warn, fmt::format("Hot at times: {} at 90 C or more (peak {:.0f} C). Fine briefly under heavy "
                                        "load, worth watching.",
                                        heat_duration_text(h.hot90_s), peak)};
    }
    if (h.idle_typical_c && *h.idle_typical_c >= warm_idle_c) {
        return {Tone::warn, fmt::format("Warm even when idle ({:.0f} C typical). That usually means dust, dried "
                                        "thermal paste or a weak fan.",
                                        *h.idle_typical_c)};
    }
    return {Tone::good, fmt::format("Temperatures look healthy (peak {:.0f} C).", peak)};
}

std::string heat_duration_text(std::int64_t s) {
    // The unit is chosen before rounding: 3599 s gives "60 min" and 3600 s gives "1.0 h".
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{:.0f} min", static_cast<double>(s) / 60);
    return fmt::format("{:.1f} h", static_cast<double>(s) / 3600);
}

std::optional<std::array<HeatRow, 5>> heat_rows(const HeatSummary& h, std::int64_t now) {
    if (!h.peak_c) return std::nullopt;
    std::string peak = fmt::format("{:.0f} C", *h.peak_c);
    // The time is added only when the summary has one; otherwise the row shows the bare
    // temperature.
    if (h.peak_ts) peak += fmt::format(" at {}", short_time_text(*h.peak_ts, now));
    return std::array<HeatRow, 5>{{
        {"Peak", std::move(peak)},
        {"Typical when idle",
         h.idle_typical_c ? fmt::format("{:.0f} C", *h.idle_typical_c) : std::string("not enough idle time to tell")},
        {"Time at 80 C or more", heat_duration_text(h.hot80_s)},
        {"Time at 90 C or more", heat_duration_text(h.hot90_s)},
        {"Slowed down while hot", heat_duration_text(h.slowed_hot_s)},
    }};
}

std::vector<ChartSeries> speed_and_load_series(Runs runs) {
    std::vector<ChartSeries> out;
    // The order of these two calls sets the drawing order, and later series cover earlier ones.
    append_series(out, runs, SeriesField::fpct, "CPU speed", ColourRole::accent);
    append_series(out, runs, SeriesField::cpu, "CPU load", ColourRole::faint);
    return out;
}

ChartModel speed_chart(const LoadReply& reply, std::int64_t start, std::int64_t end) {
    ChartModel m;
    m.id = "speed";
    m.unit = "%";
    m.height = 140;
    m.y_top = 100;
    m.start = start;
    m.end = end;
    m.series = speed_and_load_series(split_runs(reply.points));
    return m;
}

}  // namespace tw::gui
