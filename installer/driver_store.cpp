#include "driver_store.h"
#include <setupapi.h>
#include "console_log.h"
#include "error_text.h"
#include "platform.h"

namespace {
HMODULE g_hDifx = nullptr;
bool g_bAnnounced = false;
DWORD g_dwLoadError = ERROR_SUCCESS; // why a library that is there could not be used

DWORD KnownError(DWORD dwCode, DWORD dwOtherwise) {
    return dwCode != ERROR_SUCCESS ? dwCode : dwOtherwise;
}
const wchar_t kOp[] = L"DriverStore";

// The entry's address; on the first one missing, its error code is kept for the announcement.
template <typename T> T Entry(HMODULE hModule, const char* pszName) {
    T p = reinterpret_cast<T>(reinterpret_cast<void*>(g_Platform.GetProcAddress(hModule, pszName)));
    if (p == nullptr && g_dwLoadError == ERROR_SUCCESS)
        g_dwLoadError = KnownError(GetLastError(), ERROR_PROC_NOT_FOUND);
    return p;
}
} // namespace

bool LoadDriverStoreLibrary(const std::wstring& csProgramFolder) {
    UnloadDriverStoreLibrary();
    g_dwLoadError = ERROR_SUCCESS;
    if (csProgramFolder.empty())
        return false;
    const std::wstring csPath = csProgramFolder + L"\\" + kDifxLibraryName;
    const DWORD dwAttrs = g_Platform.GetFileAttributesW(csPath.c_str());
    if (dwAttrs == INVALID_FILE_ATTRIBUTES || (dwAttrs & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // A full path: the library can only come from the program's folder, never from the search path.
    HMODULE hModule = g_Platform.LoadLibraryExW(csPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hModule == nullptr) {
        g_dwLoadError = KnownError(GetLastError(), ERROR_MOD_NOT_FOUND);
        return false;
    }
    auto pSetLog = Entry<PFN_DIFXAPISetLogCallbackW>(hModule, "DIFXAPISetLogCallbackW");
    auto pPreinstall = Entry<PFN_DriverPackagePreinstallW>(hModule, "DriverPackagePreinstallW");
    auto pUninstall = Entry<PFN_DriverPackageUninstallW>(hModule, "DriverPackageUninstallW");
    if (pSetLog == nullptr || pPreinstall == nullptr || pUninstall == nullptr) {
        g_Platform.FreeLibrary(hModule);
        return false;
    }
    g_hDifx = hModule;
    g_Platform.DIFXAPISetLogCallbackW = pSetLog;
    g_Platform.DriverPackagePreinstallW = pPreinstall;
    g_Platform.DriverPackageUninstallW = pUninstall;
    return true;
}

void UnloadDriverStoreLibrary() {
    if (g_hDifx == nullptr)
        return;
    g_Platform.DIFXAPISetLogCallbackW = nullptr;
    g_Platform.DriverPackagePreinstallW = nullptr;
    g_Platform.DriverPackageUninstallW = nullptr;
    g_Platform.FreeLibrary(g_hDifx);
    g_hDifx = nullptr;
}

bool DriverStoreUsesDifx() {
    return g_Platform.DIFXAPISetLogCallbackW != nullptr && g_Platform.DriverPackagePreinstallW != nullptr &&
           g_Platform.DriverPackageUninstallW != nullptr;
}

void ResetDriverStoreAnnouncement() {
    g_bAnnounced = false;
}

void AnnounceDriverStore(const std::wstring& csProgramFolder) {
    if (g_bAnnounced)
        return;
    g_bAnnounced = true;
    if (DriverStoreUsesDifx()) {
        PrintConsole(COLOR_CYAN, L"Driver store: %s from '%s'\r\n", kDifxLibraryName,
                     csProgramFolder.c_str());
        g_TraceLog.Trace(L"%s(%d) Driver store: %s from '%s'", kOp, __LINE__, kDifxLibraryName,
                         csProgramFolder.c_str());
    } else if (g_dwLoadError != ERROR_SUCCESS) {
        // The library is there but can't be used: say why, instead of claiming it is missing.
        const std::wstring csText = ErrorText(g_dwLoadError);
        PrintConsole(COLOR_RED, L"Driver store: setup API (%s in '%s' not loaded: %s(0x%08x))\r\n",
                     kDifxLibraryName, csProgramFolder.c_str(), csText.c_str(), g_dwLoadError);
        g_TraceLog.Trace(L"%s(%d) Driver store: setup API (%s in '%s' not loaded: %s(0x%08x))", kOp, __LINE__,
                         kDifxLibraryName, csProgramFolder.c_str(), csText.c_str(), g_dwLoadError);
    } else {
        PrintConsole(COLOR_CYAN, L"Driver store: setup API (no %s in '%s')\r\n", kDifxLibraryName,
                     csProgramFolder.c_str());
        g_TraceLog.Trace(L"%s(%d) Driver store: setup API (no %s in '%s')", kOp, __LINE__, kDifxLibraryName,
                         csProgramFolder.c_str());
    }
}

void SetDriverStoreLogCallback(DIFXAPILOGCALLBACK_W pCallback) {
    if (DriverStoreUsesDifx())
        g_Platform.DIFXAPISetLogCallbackW(pCallback, nullptr);
}

DWORD PreinstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags) {
    if (DriverStoreUsesDifx())
        return g_Platform.DriverPackagePreinstallW(pszInf, dwFlags);
    if (g_Platform.SetupCopyOEMInfW(pszInf, nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
        return ERROR_SUCCESS;
    return GetLastError();
}

DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot) {
    if (DriverStoreUsesDifx())
        return g_Platform.DriverPackageUninstallW(pszInf, dwFlags, nullptr, pbNeedReboot);
    // The published name (oemN.inf) of a package already in the store comes back from a copy that
    // is refused because that package is there.
    wchar_t szPublished[MAX_PATH] = {};
    PWSTR pszComponent = nullptr;
    if (g_Platform.SetupCopyOEMInfW(pszInf, nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, szPublished, MAX_PATH,
                                    nullptr, &pszComponent)) {
        // It was not in the store: take the copy just made out again and say so. A copy that can't
        // be taken out stays in the store, so that failure is the result instead.
        if (pszComponent != nullptr &&
            !g_Platform.SetupUninstallOEMInfW(pszComponent, SUOI_FORCEDELETE, nullptr))
            return GetLastError();
        return ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE;
    }
    const DWORD dwCopyError = GetLastError();
    if (dwCopyError != ERROR_FILE_EXISTS || pszComponent == nullptr || *pszComponent == L'\0')
        return dwCopyError;
    if (g_Platform.SetupUninstallOEMInfW(pszComponent, SUOI_FORCEDELETE, nullptr))
        return ERROR_SUCCESS;
    return GetLastError();
}
