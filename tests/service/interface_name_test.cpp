// The pure name unit: from an untrusted interface name to instance ID, hardware part and decision.
#include <gtest/gtest.h>

#include "interface_name.h"

#include <string>

namespace {

using ifname::Decision;
using ifname::NameStatus;

std::string Narrow(std::u16string_view text) {
    std::string s;
    for (char16_t c : text)
        s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// Each row goes through three stages in turn: the name to InstanceIdFromName, its output to
// HardwarePartOf, and that output to DecideAction. In the first row, the four-character prefix is
// skipped, a-z are upper-cased, '#' becomes '\', and the last '#' with everything after it is
// dropped. The hardware part is the instance ID up to its last '\'. When the instance ID has no
// '\', as with "VID_3A9C", there is no hardware part.
TEST(InterfaceName, InstanceIdAndHardwarePart) {
    const struct {
        std::u16string name;
        NameStatus status;
        std::u16string instanceId;
        bool hasHardwarePart;
        std::u16string hardwarePart;
        Decision decision;
    } cases[] = {
        {u"\\\\?\\usb#vid_3a9c&pid_b712&mi_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}",
         NameStatus::Ok, u"USB\\VID_3A9C&PID_B712&MI_00\\6&1A2B3C&0&0000", true,
         u"USB\\VID_3A9C&PID_B712&MI_00", Decision::LaunchBrowser},
        {u"\\\\?\\USB#VID_3A9C&PID_B712&MI_02#6&1A2B3C&0&0002#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}",
         NameStatus::Ok, u"USB\\VID_3A9C&PID_B712&MI_02\\6&1A2B3C&0&0002", true,
         u"USB\\VID_3A9C&PID_B712&MI_02", Decision::None},
        {u"\\\\?\\USBSTOR#CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00#8&3d2b&0&000000#{53f56308-b6bf-11d0-94f2-"
         u"00a0c91efb8b}",
         NameStatus::Ok, u"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&000000", true,
         u"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00", Decision::EjectCdrom},
        // Both marks in one name: the CD-ROM test wins.
        {u"\\\\?\\X#CDROM&VEN_VIRTUAL&PROD_CD-ROM&VID_3A9C&PID_B712&MI_00#1#{c}", NameStatus::Ok,
         u"X\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&VID_3A9C&PID_B712&MI_00\\1", true,
         u"X\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&VID_3A9C&PID_B712&MI_00", Decision::EjectCdrom},
        // The marks only in the instance part do not count.
        {u"\\\\?\\USB#VID_3A9C#PID_B712&MI_00#{c}", NameStatus::Ok, u"USB\\VID_3A9C\\PID_B712&MI_00", true,
         u"USB\\VID_3A9C", Decision::None},
        // Four characters: nothing after the prefix.
        {u"\\\\?\\", NameStatus::NoHash, u"", false, u"", Decision::None},
        {u"\\\\?", NameStatus::TooShort, u"", false, u"", Decision::None},
        {u"", NameStatus::TooShort, u"", false, u"", Decision::None},
        {u"\\\\?\\USB\\VID_3A9C&PID_B712&MI_00\\1", NameStatus::NoHash, u"", false, u"", Decision::None},
        // The prefix is skipped without a test, and a '#' inside it does not count.
        {u"####", NameStatus::NoHash, u"", false, u"", Decision::None},
        {u"abcdVID_3A9C#{c}", NameStatus::Ok, u"VID_3A9C", false, u"", Decision::None},
        {u"\\\\?\\#", NameStatus::Ok, u"", false, u"", Decision::None},
        // Non-ASCII letters are kept as they are; only a-z are upper-cased.
        {u"\\\\?\\usb#vid_3a9c&pid_b712&mi_00\u00e9#\u00e4#x", NameStatus::Ok,
         u"USB\\VID_3A9C&PID_B712&MI_00\u00e9\\\u00e4", true, u"USB\\VID_3A9C&PID_B712&MI_00\u00e9",
         Decision::LaunchBrowser},
    };
    // Both outputs start as "stale", so the rows that expect "" check that a failing or partless
    // call empties its output rather than leaving it untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        std::u16string instanceId = u"stale";
        EXPECT_EQ(c.status, ifname::InstanceIdFromName(c.name, &instanceId));
        EXPECT_EQ(Narrow(c.instanceId), Narrow(instanceId));
        std::u16string hardwarePart = u"stale";
        EXPECT_EQ(c.hasHardwarePart, ifname::HardwarePartOf(instanceId, &hardwarePart));
        EXPECT_EQ(Narrow(c.hardwarePart), Narrow(hardwarePart));
        // DecideAction also gets the empty hardware part of failed rows, and it must answer None
        // for it.
        EXPECT_EQ(c.decision, ifname::DecideAction(hardwarePart));
    }
}

// Only the upper-case marks match: lower-case "vid_3a9c" is not taken, and a different vendor
// under HID is not taken either.
TEST(InterfaceName, ModemMarksAreCaseSensitiveSubstrings) {
    EXPECT_TRUE(ifname::MayBeModem(u"USB\\VID_3A9C&PID_B712\\1"));
    EXPECT_TRUE(ifname::MayBeModem(u"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_X\\1"));
    EXPECT_FALSE(ifname::MayBeModem(u"USB\\vid_3a9c&PID_B712\\1"));
    EXPECT_FALSE(ifname::MayBeModem(u"HID\\VID_5F3A&PID_0C11\\7"));

    EXPECT_TRUE(ifname::NamesModemNetworkInterface(u"\\\\?\\USB#VID_3A9C&PID_B712&MI_02#1#{X}"));
    // "B7123A9C" passes with no prefix, labels or separators, so the check needs no structure
    // around the two marks, only the substrings themselves.
    EXPECT_TRUE(ifname::NamesModemNetworkInterface(u"B7123A9C"));
    EXPECT_FALSE(ifname::NamesModemNetworkInterface(u"\\\\?\\USB#VID_3A9C&PID_B710#1#{X}"));
    EXPECT_FALSE(ifname::NamesModemNetworkInterface(u"\\\\?\\usb#vid_3a9c&pid_b712#1#{x}"))
        << "expects upper case";
    EXPECT_EQ(u"ABC\\#{}Z\u00e9", ifname::ToUpperAscii(u"abC\\#{}z\u00e9"));
}

// The limit counts characters including a terminating NUL. With a limit of 7 the NUL at index 6 is
// reached, so the result is terminated. With 3 the view stops at "abc" and terminated is false. A
// limit of 0 or a null pointer gives an empty, unterminated view.
TEST(InterfaceName, BoundedNameNeverReadsPastItsLimit) {
    // The guard character right after the limit must never be looked at: the view stops before it.
    const char16_t text[] = {u'a', u'b', u'c', u'd', u'e', u'f', u'\0'};
    bool terminated = true;
    EXPECT_EQ(u"abcdef", ifname::BoundedName(text, 7, &terminated));
    EXPECT_TRUE(terminated);
    EXPECT_EQ(u"abc", ifname::BoundedName(text, 3, &terminated));
    EXPECT_FALSE(terminated);
    EXPECT_EQ(u"", ifname::BoundedName(text, 0, &terminated));
    EXPECT_FALSE(terminated);
    EXPECT_EQ(u"", ifname::BoundedName(nullptr, 100, &terminated));
    EXPECT_FALSE(terminated);

    // The NUL lies within the given limit of 5001, but the kMaxNameChars cap is reached first. The
    // view therefore ends at the cap and counts as unterminated.
    std::u16string longName(5000, u'x');
    std::u16string_view view = ifname::BoundedName(longName.c_str(), longName.size() + 1, &terminated);
    EXPECT_EQ(ifname::kMaxNameChars, view.size()) << "capped at a sane length";
    EXPECT_FALSE(terminated);
    // One character under the cap, the NUL sits at the last index the cap allows. It is found even
    // with a limit of 100000, so the result is terminated.
    std::u16string fits(ifname::kMaxNameChars - 1, u'y');
    EXPECT_EQ(fits.size(), ifname::BoundedName(fits.c_str(), 100000, &terminated).size());
    EXPECT_TRUE(terminated);
}

} // namespace
