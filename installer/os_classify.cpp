/*
 * Maps version facts gathered elsewhere onto the installer's numeric version, product and width
 * codes without calling the system. ClassifyOs clears the codes, sets the width and picks the
 * version by platform. For NT it derives the version from major, minor and product type. It then
 * refines the product in layers, where each later source either overrides the earlier value or
 * keeps it, and ends with the registry text when the extended version data was missing.
 */
#include "os_classify.h"
#include "text_rules.h"

namespace {
constexpr uint16_t kSuiteEnterprise = 0x2;
constexpr uint16_t kSuiteDatacenter = 0x80;
constexpr uint16_t kSuitePersonal = 0x200;
constexpr uint16_t kSuiteBlade = 0x400;
constexpr uint16_t kSuiteWhServer = 0x8000;
constexpr uint16_t kArchIa64 = 6;
constexpr uint16_t kArchAmd64 = 9;
constexpr uint8_t kWorkstation = 1;

int VersionNt(const OS_FACTS& f) {
    const bool workstation = f.wProductType == kWorkstation;
    // For 6.x the product type splits workstation from server codes: 6.0 gives 14 or 18, 6.1 gives
    // 17 or 19, and any minor past 2 gives 0.
    if (f.nMajor == 6) {
        switch (f.nMinor) {
        case 0:
            return workstation ? 14 : 18;
        case 1:
            return workstation ? 17 : 19;
        case 2:
            return workstation ? 20 : 19;
        default:
            return 0;
        }
    }
    if (f.nMajor == 5) {
        switch (f.nMinor) {
        case 0:
            return 9;
        case 1:
            return 12;
        case 2:
            // The order of checks decides the result: a 5.2 system with the home-server suite bit
            // gives 16 even when R2 is set, and only a kArchAmd64 workstation gives 13.
            if (f.wSuiteMask & kSuiteWhServer)
                return 16;
            if (f.bServerR2)
                return 11;
            if (workstation && f.wMachineArch == kArchAmd64)
                return 13;
            return 10;
        default:
            return 0;
        }
    }
    if (f.nMajor <= 4)
        return 8;
    // Majors above 6 get no version code.
    return 0;
}

int ProductFromProductInfo(uint32_t type, int current) {
    switch (type) {
    case 1:
        return 1;
    case 2:
        return 4;
    case 3:
        return 3;
    case 4:
        return 5;
    case 6:
        return 6;
    case 7:
        return 16;
    case 8:
        return 9;
    case 9:
        return 14;
    case 10:
        return 11;
    case 11:
        return 7;
    case 12:
        return 10;
    case 13:
        return 17;
    case 14:
        return 12;
    case 15:
        return 13;
    case 17:
        return 18;
    case 18:
        return 8;
    case 25:
        return 15;
    case 48:
        return 2;
    default:
        // Product-info values not listed leave the earlier product untouched.
        return current;
    }
}

int ProductFromSuite(const OS_FACTS& f, int current) {
    const uint16_t suite = f.wSuiteMask;
    // Workstations of any version that are not kArchAmd64 get a product here, so on 6.x this
    // replaces the product-info result; servers outside 4.x, 5.0 and 5.2 keep it.
    if (f.wProductType == kWorkstation) {
        if (f.wMachineArch == kArchAmd64)
            return current;
        if (f.nMajor == 4)
            return 1;
        return (suite & kSuitePersonal) ? 2 : 3;
    }
    if (f.nMajor == 5 && f.nMinor == 2) {
        if (f.wMachineArch == kArchIa64) {
            // Datacenter is tested before enterprise, so a mask with both bits picks the
            // datacenter code.
            if (suite & kSuiteDatacenter)
                return 4;
            if (suite & kSuiteEnterprise)
                return 5;
            return current;
        }
        if (f.wMachineArch == kArchAmd64) {
            if (suite & kSuiteDatacenter)
                return 6;
            if (suite & kSuiteEnterprise)
                return 7;
            return 8;
        }
        if (suite & kSuiteDatacenter)
            return 9;
        if (suite & kSuiteEnterprise)
            return 10;
        if (suite & kSuiteBlade)
            return 11;
        return 12;
    }
    if (f.nMajor == 5 && f.nMinor == 0) {
        if (suite & kSuiteDatacenter)
            return 13;
        if (suite & kSuiteEnterprise)
            return 14;
        return 15;
    }
    if (f.nMajor <= 4)
        return (suite & kSuiteEnterprise) ? 17 : 16;
    return current;
}

int ProductFromRegistry(std::u16string_view type, int current) {
    if (textrules::EqualsIgnoreAsciiCase(type, u"WINNT"))
        return 18;
    if (textrules::EqualsIgnoreAsciiCase(type, u"LANMANNT"))
        return 19;
    if (textrules::EqualsIgnoreAsciiCase(type, u"SERVERNT"))
        return 15;
    return current;
}
} // namespace

int BitsFromArchitecture(uint16_t wArch) {
    // Architecture values 0 to 5 give 1, values 6 to 10 give 2 (kArchAmd64, 9, gives 2), and
    // larger ones give 0.
    if (wArch <= 5)
        return 1;
    if (wArch <= 10)
        return 2;
    return 0;
}

bool ClassifyOs(const OS_FACTS& f, OS_CODES& codes) {
    codes = OS_CODES{};
    codes.nBits = BitsFromArchitecture(f.wProcessArch);
    switch (f.nPlatformId) {
    case 0:
        codes.nOsVer = 1;
        return true;
    case 1:
        // Other 9x versions, and 4.0 or 4.10 without one of the listed service-pack letters, keep
        // version 0 and still return true.
        if (f.nMajor == 4 && f.nMinor == 0)
            codes.nOsVer = (f.chCsd1 == u'C' || f.chCsd1 == u'B') ? 4 : 0;
        else if (f.nMajor == 4 && f.nMinor == 10)
            codes.nOsVer = (f.chCsd1 == u'A' || f.chCsd1 == u'B') ? 6 : 0;
        else if (f.nMajor == 4 && f.nMinor == 90)
            codes.nOsVer = 7;
        return true;
    case 2:
        break;
    default:
        return true;
    }
    codes.nOsVer = VersionNt(f);
    if (f.nMajor == 6)
        codes.nOsProduct = ProductFromProductInfo(f.nProductInfo, codes.nOsProduct);
    if (f.bHaveFull) {
        codes.nOsProduct = ProductFromSuite(f, codes.nOsProduct);
        return true;
    }
    // Without the extended structure the product can only come from the registry, so a failed read
    // is the one false result; the version and width codes are already set by then.
    if (!f.bRegistryRead)
        return false;
    codes.nOsProduct = ProductFromRegistry(f.csRegistryProductType, codes.nOsProduct);
    return true;
}
