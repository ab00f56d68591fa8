/*
 * Table-driven tests fix the text rules of textrules: how an INI value reads as a boolean or as a
 * clamped 32-bit integer, how text is cut to fit a buffer, and how switches and hardware IDs
 * compare with only A-Z folded. Failure messages show each case's value with every UTF-16 unit
 * narrowed to one char.
 */
#include <gtest/gtest.h>
#include "text_rules.h"

using namespace textrules;

TEST(TextRules, IniBoolIsTrueOnlyForEmptyOrTrueInAnyCase) {
    const struct {
        std::u16string_view value;
        bool expected;
    } cases[] = {
        {u"", true},       {u"TRUE", true},   {u"true", true},       {u"True", true},   {u"tRuE", true},
        {u"FALSE", false}, {u"1", false},     {u"yes", false},       {u"TRUE1", false}, {u" TRUE", false},
        {u"TRU", false},   {u"TRUEE", false}, {u"\u0130RUE", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, IniBool(c.value)) << std::string(c.value.begin(), c.value.end());
}

// Leading whitespace including \n\r\v\f is skipped, a sign must touch its digits ("- 5" gives 0),
// and overflow clamps rather than wraps: "2147483648" gives INT32_MAX, "-2147483649" gives
// INT32_MIN.
TEST(TextRules, IniIntConvertsLikeWcstolAndClamps) {
    const struct {
        std::u16string_view value;
        int32_t expected;
    } cases[] = {
        {u"12abc", 12},
        {u"abc", 0},
        {u"-3", -3},
        {u"+7", 7},
        {u"  \t42", 42},
        {u"\n\r\v\f9", 9},
        {u"- 5", 0},
        {u"2147483647", 2147483647},
        {u"2147483648", 2147483647},
        {u"99999999999999999999999999999999", 2147483647},
        {u"-2147483648", INT32_MIN},
        {u"-2147483649", INT32_MIN},
        {u"-99999999999999999999999999999999", INT32_MIN},
        {u"007", 7},
        {u"", 0},
        {u"\u0663", 0}, // a non-ASCII digit is not a digit here
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, IniInt(c.value)) << std::string(c.value.begin(), c.value.end());
}

// CutText(text, n) keeps at most n-1 units, as a buffer of n units with its terminator: 300 units
// and 260 give 259, "abc" and 3 give "ab", size 0 gives nothing.
TEST(TextRules, CutTextKeepsRoomForTheTerminator) {
    const std::u16string longText(300, u'x');
    EXPECT_EQ(259u, CutText(longText, 260).size());
    EXPECT_EQ(u"abc", CutText(u"abc", 260));
    EXPECT_EQ(u"ab", CutText(u"abc", 3));
    EXPECT_TRUE(CutText(u"abc", 0).empty());
}

// Whole strings are compared, so a prefix or a longer text never matches.
TEST(TextRules, SwitchComparisonIgnoresOnlyAsciiCase) {
    EXPECT_TRUE(EqualsIgnoreAsciiCase(u"/install", u"/Install"));
    EXPECT_TRUE(EqualsIgnoreAsciiCase(u"/REMOVE", u"/Remove"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"/Updat", u"/Update"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"/Update2", u"/Update"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00C4", u"\u00E4")); // Ä and ä are not folded
}

TEST(TextRules, HardwareIdMatchingUsesFirstStringAndAsciiCase) {
    // The explicit length keeps the embedded zeros in the string.
    const std::u16string list(u"USB\\VID_1C4E&PID_0E51&REV_0102\0USB\\VID_1C4E&PID_0E51\0\0", 52);
    const std::u16string_view first = FirstOfMultiString(list);
    EXPECT_EQ(u"USB\\VID_1C4E&PID_0E51&REV_0102", first);
    EXPECT_TRUE(ContainsIgnoreAsciiCase(first, u"vid_1c4e&pid_0e51"));
    EXPECT_TRUE(ContainsIgnoreAsciiCase(first, u"VID_1C4E"));
    EXPECT_FALSE(ContainsIgnoreAsciiCase(first, u"PID_0E52"));
    EXPECT_EQ(u"usb\\vid_1c4e\u00C4", AsciiLower(u"USB\\VID_1C4E\u00C4"));
    // A list opening with a zero has an empty first string.
    EXPECT_EQ(u"", FirstOfMultiString(std::u16string_view(u"\0abc", 4)));
}

// A device update names a device by any of its IDs, whole and with the case of A-Z ignored.
TEST(TextRules, MultiStringHasMatchesWholeStringsOfTheList) {
    // Length 65 ends the view right after "Class_02", so the last string has no closing zero.
    const std::u16string_view list(u"USB\\VID_1A2B&PID_0001&REV_0100\0USB\\VID_1A2B&PID_0001\0USB\\Class_02",
                                   65);
    const struct {
        std::u16string_view value;
        bool expected;
    } cases[] = {
        {u"USB\\VID_1A2B&PID_0001&REV_0100", true},   // the first string
        {u"usb\\vid_1a2b&pid_0001", true},            // a later one, in another case
        {u"USB\\CLASS_02", true},                     // the last, without a terminator
        {u"USB\\VID_1A2B", false},                    // part of a string is not the string
        {u"USB\\VID_1A2B&PID_0001&REV_01000", false}, // nor is a longer text
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, MultiStringHasIgnoreAsciiCase(list, c.value))
            << std::string(c.value.begin(), c.value.end());
    // An empty list holds no string, so nothing matches.
    EXPECT_FALSE(MultiStringHasIgnoreAsciiCase(u"", u"USB\\VID_1A2B"));
}
