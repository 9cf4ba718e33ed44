#include "tw/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tw::unicode {

namespace {

std::size_t columns_of(UChar32 c) {
    if (c < 0) return 1;
    const auto kind = u_charType(c);
    if (kind == U_NON_SPACING_MARK || kind == U_ENCLOSING_MARK) return 0;
    const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// Calls f(columns, end) for each character, `end` being the offset just past it; f returns
// false to stop.
template <typename F>
void for_each_char(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        if (!f(columns_of(c), static_cast<std::size_t>(i))) return;
    }
}

}  // namespace

std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t i = end;
        UChar32 c = 0;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
    return out;
}

namespace {

std::string replace_controls(std::string_view s, bool keep_line_breaks) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    for (int32_t i = 0; i < u.length(); ++i) {
        const char16_t c = u.charAt(i);
        if (keep_line_breaks && c == u'\n') continue;
        if (u_charType(c) == U_CONTROL_CHAR) u.setCharAt(i, 0xFFFD);
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string printable_utf8(std::string_view s) { return replace_controls(s, false); }

std::string printable_text(std::string_view s) { return replace_controls(s, true); }

std::size_t display_width(std::string_view s) {
    std::size_t n = 0;
    for_each_char(s, [&](std::size_t w, std::size_t) {
        n += w;
        return true;
    });
    return n;
}

std::string_view first_columns(std::string_view s, std::size_t columns) {
    std::size_t used = 0;
    std::size_t kept = 0;
    for_each_char(s, [&](std::size_t w, std::size_t end) {
        if (w > columns - used) return false;
        used += w;
        kept = end;
        return true;
    });
    return s.substr(0, kept);
}

}  // namespace tw::unicode
