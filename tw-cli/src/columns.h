#pragma once
// Fixed-width text columns that count characters (Unicode scalar values), not bytes, so a
// program name with accents or CJK letters lines up like an ASCII one.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::cli {

// Characters in UTF-8 text; a stray byte of broken text counts as one.
std::size_t char_count(std::string_view utf8);

// The first n characters; never splits a character.
std::string_view first_chars(std::string_view utf8, std::size_t n);

// Padded with spaces on the right (left) to `width` characters; a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace tw::cli
