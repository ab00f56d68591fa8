/*
 * Builds the program's table of platform calls. Most entries take the address of the imported
 * function directly. The newdev, cfgmgr32 and crypt32 entries are looked up at run time in copies
 * of those libraries loaded from System32 only, and each library is loaded once per process. An
 * entry whose library or export is missing gets a stub that fails with ERROR_MOD_NOT_FOUND instead
 * of being left null. g_Platform is filled from DefaultPlatform while the program's globals are
 * initialised.
 */
#include "platform.h"
#include <newdev.h>
#include <string>
#include <type_traits>

// The full-path retry is taken only when the flag itself is rejected (ERROR_INVALID_PARAMETER);
// any other failure, such as a missing file, returns null at once.
HMODULE LoadSystemLibrary(const wchar_t* pszName, decltype(&::LoadLibraryExW) pLoad) {
    HMODULE hModule = pLoad(pszName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (hModule != nullptr || GetLastError() != ERROR_INVALID_PARAMETER)
        return hModule;
    wchar_t szSystem[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(szSystem, MAX_PATH);
    // GetSystemDirectoryW returns the needed size when the buffer is too small, so n >= MAX_PATH
    // means a cut path; null is returned rather than loading through it.
    if (n == 0 || n >= MAX_PATH)
        return nullptr;
    // The library's own imports are then looked for in its folder, System32, first.
    const std::wstring csPath = std::wstring(szSystem, n) + L"\\" + pszName;
    return pLoad(csPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {
// Stands in for a function whose library (or the function itself) could not be had: it fails the way
// the call reports failure, with ERROR_MOD_NOT_FOUND, so that the run says so instead of crashing.
template <typename F> struct Unavailable;
// Matches only WINAPI function-pointer types; Call has the same parameters and result, so its
// address can be stored in the entry being bound.
template <typename R, typename... A> struct Unavailable<R(WINAPI*)(A...)> {
    static R WINAPI Call(A...) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        // Chosen per bound type at compile time: CertOpenStore and CertFindCertificateInStore
        // return pointers, most crypt32 and newdev functions return BOOL, and
        // CM_Get_DevNode_Status returns CONFIGRET.
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else if constexpr (std::is_same_v<R, BOOL>)
            return FALSE;
        else
            return static_cast<R>(CR_FAILURE); // CONFIGRET, the one other result type here
    }
};

// A null module skips GetProcAddress, so a library that failed to load and an export it lacks both
// end in the stub; after Bind the entry is never null.
template <typename F> void Bind(F& entry, HMODULE hModule, const char* pszName) {
    void* pFunction =
        hModule != nullptr ? reinterpret_cast<void*>(GetProcAddress(hModule, pszName)) : nullptr;
    entry = pFunction != nullptr ? reinterpret_cast<F>(pFunction) : &Unavailable<F>::Call;
}

// Each library once per process, however often a test asks for the default table.
struct SYSTEM_LIBRARIES {
    // Loaded in declaration order on the first call of SystemLibraries; the handles are never
    // freed, so the addresses bound from them stay valid for the whole process.
    HMODULE hNewdev = LoadSystemLibrary(L"newdev.dll");
    HMODULE hCfgmgr32 = LoadSystemLibrary(L"cfgmgr32.dll");
    HMODULE hCrypt32 = LoadSystemLibrary(L"crypt32.dll");
};
const SYSTEM_LIBRARIES& SystemLibraries() {
    // A function-local static is initialised once, on first use, and safely even when several
    // threads call at the same time.
    static const SYSTEM_LIBRARIES libraries;
    return libraries;
}
} // namespace

PLATFORM DefaultPlatform() {
    const SYSTEM_LIBRARIES& lib = SystemLibraries();
    PLATFORM p{};
    p.GetModuleHandleW = ::GetModuleHandleW;
    p.GetCommandLineW = ::GetCommandLineW;
    p.GetModuleFileNameW = ::GetModuleFileNameW;
    p.GetConsoleMode = ::GetConsoleMode;
    p.SetConsoleTextAttribute = ::SetConsoleTextAttribute;
    p.WriteConsoleW = ::WriteConsoleW;
    p.RegOpenKeyExW = ::RegOpenKeyExW;
    p.RegQueryValueExW = ::RegQueryValueExW;
    p.RegCloseKey = ::RegCloseKey;
    p.CreateFileW = ::CreateFileW;
    p.CloseHandle = ::CloseHandle;
    p.DeleteFileW = ::DeleteFileW;
    p.ReadFile = ::ReadFile;
    p.GetFileType = ::GetFileType;
    p.FindFirstFileW = ::FindFirstFileW;
    p.FindNextFileW = ::FindNextFileW;
    p.FindClose = ::FindClose;
    p.GetSystemWindowsDirectoryW = ::GetSystemWindowsDirectoryW;
    p.SHGetSpecialFolderPathW = ::SHGetSpecialFolderPathW;
    p.SHCreateDirectoryExW = ::SHCreateDirectoryExW;
    p.GetVersionExW = ::GetVersionExW;
    p.GetFileAttributesW = ::GetFileAttributesW;
    p.GetFullPathNameW = ::GetFullPathNameW;
    p.LoadLibraryExW = ::LoadLibraryExW;
    p.GetProcAddress = ::GetProcAddress;
    p.FreeLibrary = ::FreeLibrary;
    Bind(p.UpdateDriverForPlugAndPlayDevicesW, lib.hNewdev, "UpdateDriverForPlugAndPlayDevicesW");
    // These three have no stub, unlike the entries set through Bind, so they are null here.
    p.DIFXAPISetLogCallbackW = nullptr;
    p.DriverPackagePreinstallW = nullptr;
    p.DriverPackageUninstallW = nullptr;
    p.SetupCopyOEMInfW = ::SetupCopyOEMInfW;
    p.SetupUninstallOEMInfW = ::SetupUninstallOEMInfW;
    p.SetupDiGetClassDevsW = ::SetupDiGetClassDevsW;
    p.SetupDiEnumDeviceInfo = ::SetupDiEnumDeviceInfo;
    p.SetupDiGetDeviceRegistryPropertyW = ::SetupDiGetDeviceRegistryPropertyW;
    p.SetupDiCallClassInstaller = ::SetupDiCallClassInstaller;
    p.SetupDiGetDeviceInstanceIdW = ::SetupDiGetDeviceInstanceIdW;
    Bind(p.CM_Get_DevNode_Status, lib.hCfgmgr32, "CM_Get_DevNode_Status");
    p.SetupDiGetDeviceInstallParamsW = ::SetupDiGetDeviceInstallParamsW;
    p.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
    Bind(p.CryptQueryObject, lib.hCrypt32, "CryptQueryObject");
    Bind(p.CertOpenStore, lib.hCrypt32, "CertOpenStore");
    Bind(p.CertAddCertificateContextToStore, lib.hCrypt32, "CertAddCertificateContextToStore");
    Bind(p.CertCloseStore, lib.hCrypt32, "CertCloseStore");
    Bind(p.CertGetCertificateContextProperty, lib.hCrypt32, "CertGetCertificateContextProperty");
    Bind(p.CertFindCertificateInStore, lib.hCrypt32, "CertFindCertificateInStore");
    Bind(p.CertDeleteCertificateFromStore, lib.hCrypt32, "CertDeleteCertificateFromStore");
    Bind(p.CertFreeCertificateContext, lib.hCrypt32, "CertFreeCertificateContext");
    Bind(p.CertFreeCTLContext, lib.hCrypt32, "CertFreeCTLContext");
    Bind(p.CertFreeCRLContext, lib.hCrypt32, "CertFreeCRLContext");
    p.RegisterEventSourceW = ::RegisterEventSourceW;
    p.ReportEventW = ::ReportEventW;
    p.DeregisterEventSource = ::DeregisterEventSource;
    return p;
}

// Runs during this unit's dynamic initialisation; before that the table is all zeros, so a global
// in another unit that calls through it while being initialised finds null entries.
PLATFORM g_Platform = DefaultPlatform();
