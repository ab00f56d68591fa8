/*
 * Gathers the running system's version facts through the platform table and the kernel, hands them
 * to ClassifyOs and passes out the resulting codes. QueryOsFacts asks for the extended version
 * structure first and falls back to the basic one. It fetches the machine and process
 * architectures separately. It adds the product query, the R2 metric and the registry text only
 * where the version calls for them.
 */
#include "os_identity.h"
#include <windows.h>
#include "platform.h"

int g_nOsVer = 0;
int g_nOsProduct = 0;
int g_nBits = 0;

namespace {
using PFN_GetNativeSystemInfo = void(WINAPI*)(LPSYSTEM_INFO);
using PFN_GetProductInfo = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, PDWORD);

// The registry's "ProductType" text, at most 160 bytes; false when it can't be read.
bool ReadRegistryProductType(std::u16string& csType) {
    HKEY hKey = nullptr;
    if (g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                 KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    wchar_t szType[81] = {};
    // The size is in bytes: 160 bytes fill at most 80 characters, so the 81st element stays zero
    // and the text is always terminated.
    DWORD dwSize = 160;
    const bool bRead = g_Platform.RegQueryValueExW(hKey, L"ProductType", nullptr, nullptr,
                                                   reinterpret_cast<BYTE*>(szType), &dwSize) == ERROR_SUCCESS;
    g_Platform.RegCloseKey(hKey);
    if (!bRead)
        return false;
    csType.assign(reinterpret_cast<const char16_t*>(szType), wcsnlen(szType, 80));
    return true;
}
} // namespace

bool QueryOsFacts(OS_FACTS& facts) {
    facts = OS_FACTS{};
    OSVERSIONINFOEXW osvi = {};
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    facts.bHaveFull = g_Platform.GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&osvi)) != FALSE;
    if (!facts.bHaveFull) {
        osvi = {};
        osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!g_Platform.GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&osvi)))
            return false;
    }
    facts.nPlatformId = osvi.dwPlatformId;
    facts.nMajor = osvi.dwMajorVersion;
    facts.nMinor = osvi.dwMinorVersion;
    // Only the second character of the service-pack text is kept; ClassifyOs reads it for 9x
    // versions.
    facts.chCsd1 = static_cast<char16_t>(osvi.szCSDVersion[1]);
    if (facts.bHaveFull) {
        facts.wSuiteMask = osvi.wSuiteMask;
        facts.wProductType = osvi.wProductType;
    }

    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    SYSTEM_INFO si = {};
    auto pGetNativeSystemInfo = reinterpret_cast<PFN_GetNativeSystemInfo>(
        reinterpret_cast<void*>(g_Platform.GetProcAddress(hKernel, "GetNativeSystemInfo")));
    // GetNativeSystemInfo is looked up by name because older kernels lack it. Under WOW64 it
    // reports the machine's architecture while GetSystemInfo below reports the process's, so the
    // two fields can differ.
    if (pGetNativeSystemInfo != nullptr)
        pGetNativeSystemInfo(&si);
    else
        GetSystemInfo(&si);
    facts.wMachineArch = si.wProcessorArchitecture;
    si = {};
    GetSystemInfo(&si);
    facts.wProcessArch = si.wProcessorArchitecture;

    if (facts.nPlatformId == VER_PLATFORM_WIN32_NT) {
        if (facts.nMajor == 6) {
            auto pGetProductInfo = reinterpret_cast<PFN_GetProductInfo>(
                reinterpret_cast<void*>(g_Platform.GetProcAddress(hKernel, "GetProductInfo")));
            DWORD dwType = 0;
            // A missing export or a failed call leaves nProductInfo at 0, which ClassifyOs treats
            // as no product change.
            if (pGetProductInfo != nullptr && pGetProductInfo(facts.nMajor, facts.nMinor, 0, 0, &dwType))
                facts.nProductInfo = dwType;
        }
        if (facts.nMajor == 5 && facts.nMinor == 2)
            facts.bServerR2 = GetSystemMetrics(SM_SERVERR2) != 0;
        if (!facts.bHaveFull)
            facts.bRegistryRead = ReadRegistryProductType(facts.csRegistryProductType);
    }
    return true;
}

bool GetOsIdentity(int& nOsVer, int& nOsProduct, int& nBits) {
    // The outputs are zeroed first, but nBits is only written once the facts were gathered. When
    // ClassifyOs returns false, the codes it did set are still passed out.
    nOsVer = 0;
    nOsProduct = 0;
    OS_FACTS facts;
    if (!QueryOsFacts(facts))
        return false;
    OS_CODES codes;
    const bool bOk = ClassifyOs(facts, codes);
    nOsVer = codes.nOsVer;
    nOsProduct = codes.nOsProduct;
    nBits = codes.nBits;
    return bOk;
}
