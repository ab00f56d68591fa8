#include "driver_store.h"
#include <setupapi.h>
#include <string>
#include <vector>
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
// An INF is text of a few kilobytes; anything far beyond this is not one.
constexpr size_t kMaxInfBytes = 16 * 1024 * 1024;

// Reads a whole file without locking others out of it; ERROR_SUCCESS or the failing call's code.
DWORD ReadWholeFile(const std::wstring& csPath, std::string& csContent) {
    csContent.clear();
    HANDLE hFile = g_Platform.CreateFileW(csPath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return KnownError(GetLastError(), ERROR_OPEN_FAILED);
    DWORD dwError = ERROR_SUCCESS;
    char buf[8192];
    for (;;) {
        DWORD dwRead = 0;
        if (!g_Platform.ReadFile(hFile, buf, sizeof(buf), &dwRead, nullptr)) {
            dwError = KnownError(GetLastError(), ERROR_READ_FAULT);
            break;
        }
        if (dwRead == 0)
            break;
        if (csContent.size() + dwRead > kMaxInfBytes) {
            dwError = ERROR_FILE_TOO_LARGE;
            break;
        }
        csContent.append(buf, dwRead);
    }
    g_Platform.CloseHandle(hFile);
    return dwError;
}

struct STORE_FILE {
    std::wstring csName;
    ULONGLONG nSize;
};

// The files of the INF folder that match a pattern; none is no failure.
DWORD ListStoreFiles(const std::wstring& csFolder, const std::wstring& csPattern,
                     std::vector<STORE_FILE>& arFiles) {
    WIN32_FIND_DATAW fd = {};
    HANDLE hFind = g_Platform.FindFirstFileW((csFolder + L"\\" + csPattern).c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE) {
        const DWORD dwCode = GetLastError();
        return dwCode == ERROR_FILE_NOT_FOUND || dwCode == ERROR_NO_MORE_FILES
                   ? ERROR_SUCCESS
                   : KnownError(dwCode, ERROR_OPEN_FAILED);
    }
    DWORD dwError = ERROR_SUCCESS;
    for (;;) {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const ULONGLONG nSize = (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            bool bKnown = false;
            for (const STORE_FILE& f : arFiles)
                bKnown = bKnown || _wcsicmp(f.csName.c_str(), fd.cFileName) == 0;
            if (!bKnown)
                arFiles.push_back({fd.cFileName, nSize});
        }
        if (!g_Platform.FindNextFileW(hFind, &fd)) {
            const DWORD dwCode = GetLastError();
            if (dwCode != ERROR_NO_MORE_FILES)
                dwError = KnownError(dwCode, ERROR_READ_FAULT);
            break;
        }
    }
    g_Platform.FindClose(hFind);
    return dwError;
}

std::wstring FileNameOf(const wchar_t* pszPath) {
    const wchar_t* pszName = pszPath;
    for (const wchar_t* p = pszPath; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':')
            pszName = p + 1;
    }
    return pszName;
}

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
    // The published name is found by content, read-only: copying the package into the store to learn
    // it would run the signature check, which can stop an unattended uninstall with a dialog.
    const PUBLISHED_PACKAGE stFound = FindPublishedPackage(pszInf);
    if (stFound.dwError != ERROR_SUCCESS)
        return stFound.dwError;
    if (stFound.arNames.empty())
        return ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE;
    if (g_Platform.SetupUninstallOEMInfW(stFound.arNames.front().c_str(), SUOI_FORCEDELETE, nullptr))
        return ERROR_SUCCESS;
    return GetLastError();
}

PUBLISHED_PACKAGE FindPublishedPackage(const wchar_t* pszInf) {
    PUBLISHED_PACKAGE stFound;
    std::string csPackage;
    stFound.dwError = ReadWholeFile(pszInf, csPackage);
    if (stFound.dwError != ERROR_SUCCESS) {
        stFound.bPackageUnreadable = true;
        stFound.csFailedPath = pszInf;
        return stFound;
    }
    wchar_t szWindows[MAX_PATH] = {};
    const UINT nChars = g_Platform.GetSystemWindowsDirectoryW(szWindows, MAX_PATH);
    if (nChars == 0 || nChars >= MAX_PATH) {
        stFound.dwError = nChars == 0 ? KnownError(GetLastError(), ERROR_PATH_NOT_FOUND)
                                      : static_cast<DWORD>(ERROR_BUFFER_OVERFLOW);
        stFound.csFailedPath = L"%WINDIR%";
        return stFound;
    }
    const std::wstring csFolder = std::wstring(szWindows) + L"\\INF";
    std::vector<STORE_FILE> arFiles;
    // Windows publishes packages as oemN.inf; Wine's setup API keeps the package's own name when it is
    // free. A system INF with that name has other content, so the content decides either way.
    for (const std::wstring& csPattern : {std::wstring(L"oem*.inf"), FileNameOf(pszInf)}) {
        const DWORD dwList = ListStoreFiles(csFolder, csPattern, arFiles);
        if (dwList != ERROR_SUCCESS) {
            stFound.dwError = dwList;
            stFound.csFailedPath = csFolder + L"\\" + csPattern;
            return stFound;
        }
    }
    for (const STORE_FILE& f : arFiles) {
        if (f.nSize != csPackage.size())
            continue;
        std::string csPublished;
        const std::wstring csPath = csFolder + L"\\" + f.csName;
        const DWORD dwRead = ReadWholeFile(csPath, csPublished);
        if (dwRead != ERROR_SUCCESS) {
            stFound.dwError = dwRead;
            stFound.csFailedPath = csPath;
            return stFound;
        }
        if (csPublished == csPackage)
            stFound.arNames.push_back(f.csName);
    }
    return stFound;
}
