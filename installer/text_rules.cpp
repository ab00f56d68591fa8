/*
 * Pure functions on UTF-16 views. Case is folded for A to Z only through Lower, with no locale,
 * and every other code unit is compared as it stands.
 */
#include "text_rules.h"

namespace textrules {

namespace {
char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The characters wcstol skips before the number (the C locale's white space).
bool IsSpace(char16_t c) {
    // Tab, line feed, vertical tab, form feed and carriage return lie in '\t'..'\r'.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}
} // namespace

bool IniBool(std::u16string_view value) {
    // "" and "true" give true; "1" and "yes" give false.
    return value.empty() || EqualsIgnoreAsciiCase(value, u"TRUE");
}

int32_t IniInt(std::u16string_view value) {
    size_t i = 0;
    while (i < value.size() && IsSpace(value[i]))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
        negative = value[i] == u'-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range, so any length is safe.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (value[i] - u'0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::u16string_view CutText(std::u16string_view value, size_t bufferChars) {
    if (bufferChars == 0)
        return {};
    // A capacity of 1 leaves only the terminator, so the result is empty; substr also copes with a
    // value shorter than the buffer.
    return value.substr(0, bufferChars - 1);
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

std::u16string AsciiLower(std::u16string_view value) {
    std::u16string out(value);
    for (char16_t& c : out)
        c = Lower(c);
    return out;
}

std::u16string_view FirstOfMultiString(std::u16string_view list) {
    return list.substr(0, list.find(u'\0'));
}

bool MultiStringHasIgnoreAsciiCase(std::u16string_view list, std::u16string_view value) {
    while (!list.empty()) {
        const size_t end = list.find(u'\0');
        if (EqualsIgnoreAsciiCase(list.substr(0, end), value))
            return true;
        // A list ending in its terminator, such as "a\0b\0", stops after "b" without testing an
        // empty entry.
        if (end == std::u16string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return false;
}

bool ContainsIgnoreAsciiCase(std::u16string_view text, std::u16string_view pattern) {
    // An empty pattern is found at position 0, so it always counts as contained.
    return AsciiLower(text).find(AsciiLower(pattern)) != std::u16string::npos;
}

} // namespace textrules
