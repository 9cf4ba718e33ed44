#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text.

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

}  // namespace tw::unicode
