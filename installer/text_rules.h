#pragma once
// Rules that turn untrusted text (Install.ini values, command-line switches, device hardware IDs)
// into decisions. Plain C++ with no Windows header, so the same unit also builds natively for fuzzing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textrules {

// Install.ini boolean: absent or empty is true; otherwise true exactly for "TRUE" in any A-Z case.
bool IniBool(std::u16string_view value);

// Install.ini integer: base-10 conversion as wcstol does it (leading white space, optional sign,
// digits up to the first non-digit, 0 without digits), clamped to the 32-bit range.
int32_t IniInt(std::u16string_view value);

// The part of a text that fits a buffer of the given capacity with its terminator.
std::u16string_view CutText(std::u16string_view value, size_t bufferChars);

// Whole-string comparison that ignores the case of A to Z only.
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

// Lower-cases A to Z; every other character stays.
std::u16string AsciiLower(std::u16string_view value);

// The first string of a null-separated list (the whole text when it has no null).
std::u16string_view FirstOfMultiString(std::u16string_view list);

// Whether one string of a null-separated list equals the value, A to Z compared without regard to
// case (how a device update picks the devices whose hardware or compatible IDs name it).
bool MultiStringHasIgnoreAsciiCase(std::u16string_view list, std::u16string_view value);

// Whether the pattern occurs in the text, A to Z compared without regard to case.
bool ContainsIgnoreAsciiCase(std::u16string_view text, std::u16string_view pattern);

} // namespace textrules
