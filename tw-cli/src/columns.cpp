/*
 * Pads text with spaces to a width counted in terminal columns, on either side.
 */
#include "columns.h"

#include "tw/unicode.h"

namespace tw::cli {

namespace {

std::size_t padding(std::string_view text, std::size_t width) {
    const std::size_t used = unicode::display_width(text);
    // Both values are unsigned, so subtracting for a wider text would wrap to a huge count.
    return used < width ? width - used : 0;
}

}  // namespace

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    out.append(padding(text, width), ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::string out(padding(text, width), ' ');
    out.append(text);
    return out;
}

}  // namespace tw::cli
