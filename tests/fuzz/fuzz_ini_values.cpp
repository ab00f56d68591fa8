// Install.ini value rules on arbitrary UTF-16 text: boolean, integer, cut, case rules.
#include "fuzz_check.h"
#include "text_rules.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
// Reinterprets the bytes as UTF-16 code units in native byte order; an odd trailing byte is
// dropped, so 5 bytes give 2 characters.
std::u16string FromBytes(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    // Skips the copy when not even one whole character arrived.
    if (!text.empty())
        std::memcpy(text.data(), data, text.size() * 2);
    return text;
}

bool IsAscii(std::u16string_view text) {
    for (char16_t c : text) {
        // An embedded NUL counts as non-ASCII because wcstoll stops at it while the view goes on,
        // so the reference would read a shorter text than IniInt.
        if (c == 0 || c > 0x7F)
            return false;
    }
    return true;
}

// The C library's own conversion, clamped to 32 bits, as the reference for ASCII text.
int32_t ReferenceIniInt(std::u16string_view text) {
    std::wstring wide(text.begin(), text.end());
    // wcstoll skips leading white space, takes a sign and stops at the first non-digit, giving 0
    // when there are no digits; it saturates at the long long limits, and the clamps below then
    // cut that to 32 bits, so "99999999999" gives INT32_MAX.
    long long v = std::wcstoll(wide.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte is the cut capacity (0 to 255); the remaining bytes are the text.
    const size_t capacity = data[0];
    const std::u16string text = FromBytes(data + 1, size - 1);
    const std::u16string_view view(text);

    const bool b = textrules::IniBool(view);
    // True only for empty text or exactly four characters spelling "true" in any ASCII case:
    // "TRUE" passes, " true" does not.
    FUZZ_CHECK(b == (view.empty() || (view.size() == 4 && textrules::AsciiLower(view) == u"true")));

    const int32_t n = textrules::IniInt(view);
    if (IsAscii(view))
        FUZZ_CHECK(n == ReferenceIniInt(view));

    const std::u16string_view cut = textrules::CutText(view, capacity);
    // The capacity counts room for a terminator: capacity 5 keeps at most 4 characters, and
    // capacity 0 keeps none.
    FUZZ_CHECK(cut.size() == (capacity == 0 ? 0 : std::min(view.size(), capacity - 1)));
    FUZZ_CHECK(view.substr(0, cut.size()) == cut);

    const std::u16string lower = textrules::AsciiLower(view);
    FUZZ_CHECK(lower.size() == view.size());
    for (char16_t c : lower)
        FUZZ_CHECK(!(c >= u'A' && c <= u'Z'));
    FUZZ_CHECK(textrules::EqualsIgnoreAsciiCase(view, lower));

    const std::u16string_view first = textrules::FirstOfMultiString(view);
    FUZZ_CHECK(first.find(u'\0') == std::u16string_view::npos);
    FUZZ_CHECK(view.substr(0, first.size()) == first);
    FUZZ_CHECK(textrules::ContainsIgnoreAsciiCase(lower, first));

    // Split the text in two: a pattern found must be found again in the upper-cased text.
    const std::u16string_view pattern = view.substr(0, view.size() / 3);
    const std::u16string_view haystack = view.substr(view.size() / 3);
    if (textrules::ContainsIgnoreAsciiCase(haystack, pattern)) {
        std::u16string upper(haystack);
        for (char16_t& c : upper)
            c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        FUZZ_CHECK(textrules::ContainsIgnoreAsciiCase(upper, pattern));
    }
    return 0;
}
