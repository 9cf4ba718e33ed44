#pragma once
// What the drawing code asks for while it draws. It never changes the window's state itself: the
// frame update applies the recorded actions, in order, after the frame.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "range.h"
#include "view.h"

namespace tw::gui {

namespace action {

struct SetView {
    View view;
    friend bool operator==(const SetView&, const SetView&) = default;
};

// The range of the metric tabs.
struct SetRange {
    RangeIndex range = RangeIndex::hour;
    friend bool operator==(const SetRange&, const SetRange&) = default;
};

// Explain [from_ts, to_ts], unix seconds.
struct Explain {
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;
    friend bool operator==(const Explain&, const Explain&) = default;
};

struct Back {
    friend bool operator==(const Back&, const Back&) = default;
};

// "start" or "stop"; a static text.
struct Recorder {
    std::string_view command;
    friend bool operator==(const Recorder&, const Recorder&) = default;
};

// "right", "partly" or "wrong"; a static text.
struct Feedback {
    std::string_view verdict;
    friend bool operator==(const Feedback&, const Feedback&) = default;
};

}  // namespace action

using UiAction =
    std::variant<action::SetView, action::SetRange, action::Explain, action::Back, action::Recorder, action::Feedback>;

// One frame's actions, in the order they were recorded.
using UiActions = std::vector<UiAction>;

}  // namespace tw::gui
