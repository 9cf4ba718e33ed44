#include "columns.h"

namespace tw::cli {

namespace {

// A byte that starts a character: anything but a UTF-8 continuation byte.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Continuation bytes with no lead byte before them still count, one each.
        if (starts_char(utf8[i]) || i == 0) ++n;
    }
    return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (starts_char(utf8[i]) || i == 0) {
            if (seen == n) return utf8.substr(0, i);
            ++seen;
        }
    }
    return utf8;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    std::string out;
    if (n < width) out.assign(width - n, ' ');
    out.append(text);
    return out;
}

}  // namespace tw::cli
