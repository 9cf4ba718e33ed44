/*
 * Cleans UTF-8 text with ICU: trims white space, lowers case, and replaces ill-formed bytes or
 * control characters with U+FFFD. trim works on the bytes and returns a view into its argument,
 * which must outlive the result, while the others go through UTF-16 and return a new string.
 */
#include "tw/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

namespace tw::unicode {

std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        // U8_NEXT gives a negative c for an ill-formed sequence. Trimming stops there, so bad
        // bytes are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t i = end;
        UChar32 c = 0;
        // begin is the lower limit, so the backward scan can't pass what the first loop left.
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    // fromUTF8 puts U+FFFD in place of ill-formed bytes, so the round trip is the whole repair.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
    return out;
}

namespace {

std::string replace_controls(std::string_view s, bool keep_line_breaks) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    for (int32_t i = 0; i < u.length(); ++i) {
        // Looking at single UTF-16 units is enough: control characters all fit in one, and
        // surrogate halves have a type of their own, so pairs pass unchanged.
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

}  // namespace tw::unicode
