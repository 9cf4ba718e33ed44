#pragma once
// The heat page under the Heat tab's chart: a verdict on the range's temperatures, the figures
// behind it, and CPU speed against CPU load.

#include <cstdint>

#include "loader.h"
#include "palette.h"

namespace tw::gui::ui {

// For the range [start, end] of the reply.
void heat_page(const Palette& p, const LoadReply& reply, std::int64_t start, std::int64_t end);

}  // namespace tw::gui::ui
