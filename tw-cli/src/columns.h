#pragma once
// Fixed-width text columns measured in terminal columns, not bytes or characters, so a program
// name with accents or CJK letters lines up like an ASCII one.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::cli {

// Padded with spaces on the right (left) to `width` terminal columns; a wider text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace tw::cli
