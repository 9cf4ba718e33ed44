/*
 * Turns a moment and a span into a window of seconds, has the samples inside it explained, and
 * prints the ranked findings or the reason there are none. cmd_why drives the rest: it reads the
 * clock once, gets the window from why_window_of, stops early with a notice when there is no
 * database or no sample, and otherwise prints the window line before the answer. The text builders
 * return strings and print nothing, so their wording can be checked without a database or a
 * terminal.
 */
#include "why.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "output.h"
#include "status.h"
#include "tw/explain.h"
#include "tw/text.h"
#include "tw/timeparse.h"

namespace tw::cli {

namespace {

// Brings a 128-bit value back into 64 bits by pinning it to the nearer limit; a plain cast would
// wrap a far-future end round to the distant past.
constexpr std::int64_t clamp64(__int128 v) {
    constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

std::int64_t now_unix_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

WhyWindow why_window(std::int64_t when_s, std::int64_t now_s, std::int64_t span_s) {
    const std::int64_t span = std::max<std::int64_t>(span_s, 2);
    // Wide arithmetic: a huge span or a moment near the ends of the range must not overflow.
    const __int128 when = when_s;
    // With now_s 1000 and a span of 600, a moment of 998 gives 698 to 1298, and 999 gives 399 to
    // 999. A centred window may thus reach past the present. Halving drops the odd second: a span
    // of 5 gives two seconds either side.
    if (when < static_cast<__int128>(now_s) - 1) {
        const std::int64_t half = span / 2;
        return {clamp64(when - half), clamp64(when + half)};
    }
    return {clamp64(when - span), when_s};
}

std::expected<WhyWindow, std::string> why_window_of(std::string_view when, std::string_view span, std::int64_t now_s) {
    auto when_s = timeparse::parse_when(when, now_s);
    if (!when_s) return std::unexpected(when_s.error());
    auto span_s = timeparse::parse_duration(span);
    if (!span_s) return std::unexpected(span_s.error());
    return why_window(*when_s, now_s, *span_s);
}

std::string why_nothing_text(const db::SampleSpan& recorded) {
    std::string out = "Nothing was recorded then.\n";
    if (recorded.count == 0) {
        out += "The database is empty. Start the recorder with `tw run`.\n";
    } else {
        out += fmt::format("Recorded data covers {} to {}. See `tw status`.\n",
                           day_time_text(recorded.first_ts.value_or(0)), day_time_text(recorded.last_ts.value_or(0)));
    }
    return out;
}

std::string why_window_text(const WhyWindow& w, std::size_t samples) {
    return fmt::format("Window: {} to {}  ({} samples)\n\n", day_time_text(w.from_s), day_time_text(w.to_s), samples);
}

std::string why_answer_text(std::span<const Finding> findings) {
    std::string out;
    if (findings.empty()) {
        out += "No clear cause. CPU, memory, disk, GPU, heat and power all looked normal in this "
               "window.\n";
        out += "Try a shorter or different --span. It may also be something tarnwick can't see "
               "yet (network, or a sensor `tw sensors` shows as unavailable).\n";
        out += "\n";
    } else {
        out += "Most likely causes:\n\n";
        std::size_t rank = 0;
        for (const Finding& f : findings) {
            out += fmt::format("{:>2}. [{}] {}\n", ++rank, confidence_text(f.confidence), f.title);
            for (const std::string& line : f.evidence) out += fmt::format("      - {}\n", line);
            if (f.advice) out += fmt::format("      > {}\n", *f.advice);
            out += "\n";
        }
    }
    out += "Was this right? Tell tarnwick with: tw feedback right | partly | wrong [--note TEXT]"
           "   (stays on this machine)\n";
    return out;
}

std::expected<void, std::string> cmd_why(const std::filesystem::path& db_path, const command::Why& c) {
    const std::int64_t now_s = now_unix_s();
    // A bad WHEN or SPAN is reported before the database path is looked at. The same now_s goes on
    // to the explaining, so both judge the moment against one clock reading.
    auto window = why_window_of(c.when, c.span, now_s);
    if (!window) return std::unexpected(window.error());
    // Asking about a database that is not there (a mistyped --db) must not make one; the answer
    // is logged only into one that exists.
    if (no_database_at(db_path)) {
        print_out(no_database_text(db_path));
        return {};
    }

    auto answer = explain::stretch(db_path, window->from_s, window->to_s, now_s);
    if (!answer) return std::unexpected(answer.error());

    // An empty window still counts as success: the user is told what was recorded, not given an
    // error.
    if (answer->sample_count == 0) {
        print_out(why_nothing_text(answer->recorded));
        return {};
    }
    // The findings name programs from the database.
    print_out(why_window_text(*window, answer->sample_count));
    print_cleaned(why_answer_text(answer->findings));
    return {};
}

}  // namespace tw::cli
