#pragma once
// Unicode-aware trimming, lower-casing and terminal widths of UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::unicode {

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing (ICU root locale); invalid sequences become U+FFFD.
std::string lower(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string valid_utf8(std::string_view s);

// As valid_utf8, and control characters (terminal escapes among them) also become U+FFFD:
// for names that other users' processes choose and that reach the terminal.
std::string printable_utf8(std::string_view s);

// As printable_utf8, keeping line breaks: for whole lines of output that hold such names.
std::string printable_text(std::string_view s);

// Terminal columns the text takes: two for an East Asian wide or full-width character, none for
// a combining mark, one for anything else (each broken sequence of invalid text included).
std::size_t display_width(std::string_view s);

// The longest start of the text that fits in `columns`. A character is never split, and the
// combining marks after the last character kept stay with it.
std::string_view first_columns(std::string_view s, std::size_t columns);

}  // namespace tw::unicode
