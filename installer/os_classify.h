#pragma once
// Classification of the running Windows into the installer's version, edition and width codes.
// Pure: it only looks at facts gathered elsewhere, so it builds natively without Windows headers.
#include <cstdint>
#include <string>

struct OS_FACTS {
    bool bHaveFull = false;   // the extended version structure was obtained
    uint32_t nPlatformId = 0; // 0 Win32s, 1 Windows 9x, 2 NT
    uint32_t nMajor = 0;
    uint32_t nMinor = 0;
    char16_t chCsd1 = 0; // second character of the service-pack text
    uint16_t wSuiteMask = 0;
    uint8_t wProductType = 0;   // 1 workstation, 2 domain controller, 3 server
    uint16_t wMachineArch = 0;  // processor architecture of the machine
    uint16_t wProcessArch = 0;  // processor architecture as the process sees it
    uint32_t nProductInfo = 0;  // product type from the 6.x product query
    bool bServerR2 = false;     // SM_SERVERR2 is non-zero
    bool bRegistryRead = false; // "ProductType" was read (only without the extended structure)
    std::u16string csRegistryProductType;
};

struct OS_CODES {
    int nOsVer = 0;
    int nOsProduct = 0;
    int nBits = 0;
};

// Fills the codes from the facts; false when the registry fallback was needed and failed.
bool ClassifyOs(const OS_FACTS& facts, OS_CODES& codes);

int BitsFromArchitecture(uint16_t wArch);
