#pragma once
// `tw why`: explain a window of recorded samples around a moment, and log the answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"
#include "tw/db.h"
#include "tw/rules.h"

namespace tw::cli {

// The explained window, both ends included.
struct WhyWindow {
    std::int64_t from_s = 0;
    std::int64_t to_s = 0;
    friend bool operator==(const WhyWindow&, const WhyWindow&) = default;
};

// Centred on when_s when it lies at least two seconds before now_s, otherwise ending at when_s.
// A span below 2 s is widened to 2 s; the ends saturate instead of overflowing.
WhyWindow why_window(std::int64_t when_s, std::int64_t now_s, std::int64_t span_s);

// WHEN then SPAN read against the clock reading now_s, and the window they give.
std::expected<WhyWindow, std::string> why_window_of(std::string_view when, std::string_view span, std::int64_t now_s);

// What is printed when the window holds no sample.
std::string why_nothing_text(const db::SampleSpan& recorded);

// "Window: ... (N samples)" and the empty line after it.
std::string why_window_text(const WhyWindow& w, std::size_t samples);

// The ranked findings (or the no-cause lines) and the closing request for feedback.
std::string why_answer_text(std::span<const Finding> findings);

std::expected<void, std::string> cmd_why(const std::filesystem::path& db_path, const command::Why& c);

}  // namespace tw::cli
