/*
 * Tests the mapping from operating-system facts to three codes: version, product and bitness. Nt
 * builds an NT-platform OS_FACTS with full version data, and each table row goes through
 * ClassifyOs with all three codes compared. Separate tests cover platforms 0 and 1, the
 * short-structure path that relies on a registry product type, and BitsFromArchitecture on its
 * own. A last test checks that QueryOsFacts and GetOsIdentity agree with GetVersionExW and
 * ClassifyOs on the running system.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include "os_identity.h"

namespace {
// Sets machine and process architecture to the same value; a row that needs them to differ
// overwrites wProcessArch afterwards. Platform id 2 is VER_PLATFORM_WIN32_NT.
OS_FACTS Nt(uint32_t major, uint32_t minor, uint8_t productType, uint16_t arch, uint32_t productInfo = 0,
            uint16_t suite = 0) {
    OS_FACTS f;
    f.bHaveFull = true;
    f.nPlatformId = 2;
    f.nMajor = major;
    f.nMinor = minor;
    f.wProductType = productType;
    f.wMachineArch = arch;
    f.wProcessArch = arch;
    f.nProductInfo = productInfo;
    f.wSuiteMask = suite;
    return f;
}
// Product types as the version API defines them (VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER,
// VER_NT_SERVER), and PROCESSOR_ARCHITECTURE_* values.
constexpr uint8_t kWs = 1, kServer = 3, kDc = 2;
constexpr uint16_t kX86 = 0, kIa64 = 6, kAmd64 = 9, kArm64 = 12;
} // namespace

// Some rows show which fact decides. A 6.2 workstation gives version 20 while 6.3 gives 0, so the
// code follows the reported major.minor. Product info 101 gives product 0 with success. ARM64
// gives bits 0. Suite 0x82 holds both the 0x2 and 0x80 bits and expects the Datacenter product. On
// 5.2, bServerR2, the workstation type and suite 0x8000 each lead to a version code other than 10.
TEST(OsIdentity, ClassifiesTheExampleMachines) {
    OS_FACTS r2 = Nt(5, 2, kServer, kAmd64, 0, 0x2);
    r2.bServerR2 = true;
    OS_FACTS arm = Nt(6, 2, kWs, kArm64, 48);
    OS_FACTS wow = Nt(6, 1, kWs, kAmd64, 3);
    wow.wProcessArch = 10; // IA-32 on Win64
    const struct {
        const char* name;
        OS_FACTS facts;
        OS_CODES expected;
    } cases[] = {
        {"Windows 10 x64 reporting 6.2", Nt(6, 2, kWs, kAmd64, 48), {20, 2, 2}},
        {"Windows 7 Home Premium x64", Nt(6, 1, kWs, kAmd64, 3), {17, 3, 2}},
        {"Server 2008 R2 Enterprise", Nt(6, 1, kServer, kAmd64, 10), {19, 11, 2}},
        {"Server 2012 Standard", Nt(6, 2, kServer, kAmd64, 7), {19, 16, 2}},
        {"Server 2008 Datacenter core", Nt(6, 0, kDc, kAmd64, 12), {18, 10, 2}},
        {"Vista Business x86", Nt(6, 0, kWs, kX86, 6), {14, 3, 1}},
        {"Server 2003 R2 Enterprise x64", r2, {11, 7, 2}},
        {"XP Professional x64", Nt(5, 2, kWs, kAmd64), {13, 0, 2}},
        {"unknown product type on 6.x", Nt(6, 1, kWs, kAmd64, 101), {17, 0, 2}},
        {"6.3 gives no version code", Nt(6, 3, kWs, kAmd64, 48), {0, 2, 2}},
        {"ARM64 as the process sees it", arm, {20, 3, 0}},
        {"32-bit process on 64-bit Windows", wow, {17, 3, 2}},
        {"Home Server", Nt(5, 2, kServer, kX86, 0, 0x8000), {16, 12, 1}},
        {"Server 2003 Web Edition", Nt(5, 2, kServer, kX86, 0, 0x400), {10, 11, 1}},
        {"Server 2003 Datacenter before Enterprise", Nt(5, 2, kServer, kX86, 0, 0x82), {10, 9, 1}},
        {"Server 2003 Itanium Enterprise", Nt(5, 2, kServer, kIa64, 0, 0x2), {10, 5, 2}},
        {"Server 2003 Itanium Standard", Nt(5, 2, kServer, kIa64), {10, 0, 2}},
        {"Server 2003 x64 Standard", Nt(5, 2, kServer, kAmd64), {10, 8, 2}},
        {"XP Home", Nt(5, 1, kWs, kX86, 0, 0x200), {12, 2, 1}},
        {"2000 Professional", Nt(5, 0, kWs, kX86), {9, 3, 1}},
        {"2000 Advanced Server", Nt(5, 0, kServer, kX86, 0, 0x2), {9, 14, 1}},
        {"2000 Server", Nt(5, 0, kServer, kX86), {9, 15, 1}},
        {"NT 4 Workstation", Nt(4, 0, kWs, kX86), {8, 1, 1}},
        {"NT 4 Server Enterprise", Nt(4, 0, kServer, kX86, 0, 0x2), {8, 17, 1}},
        {"NT 4 Server", Nt(4, 0, kServer, kX86), {8, 16, 1}},
    };
    for (const auto& c : cases) {
        OS_CODES codes;
        // ClassifyOs must report success for every full-structure row, including those that end in
        // a 0 code.
        EXPECT_TRUE(ClassifyOs(c.facts, codes)) << c.name;
        EXPECT_EQ(c.expected.nOsVer, codes.nOsVer) << c.name;
        EXPECT_EQ(c.expected.nOsProduct, codes.nOsProduct) << c.name;
        EXPECT_EQ(c.expected.nBits, codes.nBits) << c.name;
    }
}

// Platform 0 at 3.10 gives 1. On platform 1, 4.0 gives 4 for a first service-pack character of C
// or B, and 4.10 gives 6 for A or B; other characters give 0. 4.90 gives 7 here with a space.
// Major 5 on platform 1 and the unknown platform 3 give 0, yet the call still succeeds. Product is
// 0 and bits 1 in each row.
TEST(OsIdentity, ClassifiesWin32sAnd9x) {
    const struct {
        uint32_t platform, major, minor;
        char16_t csd1;
        int expected;
    } cases[] = {
        {0, 3, 10, 0, 1},    {1, 4, 0, u'C', 4},  {1, 4, 0, u'B', 4},  {1, 4, 0, u'A', 0},
        {1, 4, 10, u'A', 6}, {1, 4, 10, u'B', 6}, {1, 4, 10, u'C', 0}, {1, 4, 90, u' ', 7},
        {1, 5, 0, 0, 0},     {3, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        OS_FACTS f;
        f.bHaveFull = true;
        f.nPlatformId = c.platform;
        f.nMajor = c.major;
        f.nMinor = c.minor;
        f.chCsd1 = c.csd1;
        OS_CODES codes;
        EXPECT_TRUE(ClassifyOs(f, codes));
        EXPECT_EQ(c.expected, codes.nOsVer) << c.platform << " " << c.major << "." << c.minor;
        EXPECT_EQ(0, codes.nOsProduct);
        EXPECT_EQ(1, codes.nBits);
    }
}

// With bHaveFull false, the product comes from csRegistryProductType, compared regardless of
// letter case (WINNT and winnt both give 18). An unknown type gives 0 with success. Only the
// unread registry makes ClassifyOs return false, and even then the 4.0 version code 8 is reported.
TEST(OsIdentity, ShortStructureUsesTheRegistryProductType) {
    const struct {
        bool read;
        std::u16string type;
        bool ok;
        int product;
    } cases[] = {
        {true, u"WINNT", true, 18},    {true, u"winnt", true, 18}, {true, u"LanmanNT", true, 19},
        {true, u"SERVERNT", true, 15}, {true, u"OTHER", true, 0},  {false, u"", false, 0},
    };
    for (const auto& c : cases) {
        OS_FACTS f = Nt(4, 0, 0, kX86);
        f.bHaveFull = false;
        f.bRegistryRead = c.read;
        f.csRegistryProductType = c.type;
        OS_CODES codes;
        EXPECT_EQ(c.ok, ClassifyOs(f, codes));
        EXPECT_EQ(8, codes.nOsVer);
        EXPECT_EQ(c.product, codes.nOsProduct) << std::string(c.type.begin(), c.type.end());
    }
}

// Values 0 through 5 give 1, 6 through 10 give 2, and anything else, such as 11, 12 or 0xFFFF,
// gives 0.
TEST(OsIdentity, WidthFromArchitecture) {
    for (uint16_t a = 0; a <= 5; ++a)
        EXPECT_EQ(1, BitsFromArchitecture(a)) << a;
    for (uint16_t a = 6; a <= 10; ++a)
        EXPECT_EQ(2, BitsFromArchitecture(a)) << a;
    EXPECT_EQ(0, BitsFromArchitecture(11));
    EXPECT_EQ(0, BitsFromArchitecture(12));
    EXPECT_EQ(0, BitsFromArchitecture(0xFFFF));
}

// Wine reports Windows 7 by default; whatever it reports, the codes follow from its own answers.
TEST(OsIdentity, AgreesWithTheRunningSystem) {
    // The extended structure, with its size set, makes GetVersionExW fill wProductType, which the
    // test compares below.
    OSVERSIONINFOEXW osvi = {};
    osvi.dwOSVersionInfoSize = sizeof(osvi);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&osvi)));
    OS_FACTS facts;
    ASSERT_TRUE(QueryOsFacts(facts));
    EXPECT_TRUE(facts.bHaveFull);
    EXPECT_EQ(osvi.dwMajorVersion, facts.nMajor);
    EXPECT_EQ(osvi.dwMinorVersion, facts.nMinor);
    EXPECT_EQ(osvi.wProductType, facts.wProductType);

    // Seeded with -1 so an output the call leaves untouched can't match the later expectations.
    int ver = -1, product = -1, bits = -1;
    ASSERT_TRUE(GetOsIdentity(ver, product, bits));
    EXPECT_EQ(2, bits); // a 64-bit process on an x86_64 machine
    // Only a 6.1 workstation report has a fixed version code. Otherwise the test checks only that
    // GetOsIdentity agrees with ClassifyOs on the same facts.
    if (osvi.dwMajorVersion == 6 && osvi.dwMinorVersion == 1 && osvi.wProductType == VER_NT_WORKSTATION) {
        EXPECT_EQ(17, ver);
    }
    OS_CODES codes;
    // The return value is ignored; what matters is that GetOsIdentity gives the same codes.
    ClassifyOs(facts, codes);
    EXPECT_EQ(codes.nOsVer, ver);
    EXPECT_EQ(codes.nOsProduct, product);
    EXPECT_NE(0, ver);
}
