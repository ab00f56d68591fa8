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

// Reads a whole INF without locking others out of it; ERROR_SUCCESS or why it was not read. Only a
// file on disk with content is read (see ERROR_INF_NOT_A_DISK_FILE).
DWORD ReadInfFile(const std::wstring& csPath, std::string& csContent) {
    csContent.clear();
    HANDLE hFile = g_Platform.CreateFileW(csPath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return KnownError(GetLastError(), ERROR_OPEN_FAILED);
    SetLastError(NO_ERROR);
    const DWORD dwType = g_Platform.GetFileType(hFile);
    DWORD dwError = ERROR_SUCCESS;
    if (dwType != FILE_TYPE_DISK) {
        // FILE_TYPE_UNKNOWN with a code is a failed call; without one, or another type, no disk file.
        const DWORD dwCode = GetLastError();
        dwError = dwType == FILE_TYPE_UNKNOWN && dwCode != NO_ERROR ? dwCode : ERROR_INF_NOT_A_DISK_FILE;
    }
    char buf[8192];
    while (dwError == ERROR_SUCCESS) {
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
    if (dwError == ERROR_SUCCESS && csContent.empty())
        dwError = ERROR_INF_EMPTY;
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
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            arFiles.push_back(
                {fd.cFileName, (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow});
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

// A file name as the folder compares names: A-Z case ignored.
std::wstring NameKey(std::wstring csName) {
    for (wchar_t& c : csName)
        c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    return csName;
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

DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot,
                             PublishedPackages& store) {
    if (DriverStoreUsesDifx())
        return g_Platform.DriverPackageUninstallW(pszInf, dwFlags, nullptr, pbNeedReboot);
    // The published name is found by content, read-only: copying the package into the store to learn
    // it would run the signature check, which can stop an unattended uninstall with a dialog.
    const PUBLISHED_PACKAGE stFound = store.Find(pszInf);
    if (stFound.dwError != ERROR_SUCCESS)
        return stFound.dwError;
    if (stFound.arNames.empty())
        return ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE;
    // A package signed again is published as a second copy with the same INF, and a device binds to
    // whichever copy is left: every copy goes, and the first failure is the result.
    DWORD dwResult = ERROR_SUCCESS;
    const std::vector<std::wstring> arNames = stFound.arNames; // Forget changes the lookup's result
    const DWORD dwUnread = stFound.dwUnreadCopy;
    const std::wstring csUnread = stFound.csUnreadCopy;
    for (const std::wstring& csName : arNames) {
        if (g_Platform.SetupUninstallOEMInfW(csName.c_str(), SUOI_FORCEDELETE, nullptr))
            store.Forget(csName);
        else if (dwResult == ERROR_SUCCESS)
            dwResult = KnownError(GetLastError(), ERROR_GEN_FAILURE);
    }
    if (dwUnread != ERROR_SUCCESS) {
        // Not taken out, and perhaps the package: the uninstall can't say it is gone.
        const std::wstring csText = ErrorText(dwUnread);
        PrintConsole(COLOR_RED, L"Published copy '%s' not readable: %s(0x%08x), not uninstalled\r\n",
                     csUnread.c_str(), csText.c_str(), dwUnread);
        g_TraceLog.Trace(L"%s(%d) Published copy '%s' not readable: %s(0x%08x), not uninstalled", kOp,
                         __LINE__, csUnread.c_str(), csText.c_str(), dwUnread);
    }
    return dwResult;
}

DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot) {
    PublishedPackages store;
    return UninstallDriverPackage(pszInf, dwFlags, pbNeedReboot, store);
}

PUBLISHED_PACKAGE FindPublishedPackage(const wchar_t* pszInf) {
    PublishedPackages store;
    return store.Find(pszInf);
}

DWORD PublishedPackages::ListFolder(std::wstring& csFailedPath) {
    if (m_bListed)
        return ERROR_SUCCESS;
    wchar_t szWindows[MAX_PATH] = {};
    const UINT nChars = g_Platform.GetSystemWindowsDirectoryW(szWindows, MAX_PATH);
    if (nChars == 0 || nChars >= MAX_PATH) {
        csFailedPath = L"%WINDIR%";
        return nChars == 0 ? KnownError(GetLastError(), ERROR_PATH_NOT_FOUND)
                           : static_cast<DWORD>(ERROR_BUFFER_OVERFLOW);
    }
    m_csFolder = std::wstring(szWindows) + L"\\INF";
    std::vector<STORE_FILE> arFiles;
    const DWORD dwList = ListStoreFiles(m_csFolder, L"oem*.inf", arFiles);
    if (dwList != ERROR_SUCCESS) {
        csFailedPath = m_csFolder + L"\\oem*.inf";
        return dwList;
    }
    m_bySize.clear();
    m_names.clear();
    for (const STORE_FILE& f : arFiles) {
        if (m_names.insert(NameKey(f.csName)).second)
            m_bySize[f.nSize].push_back(f.csName);
    }
    m_bListed = true;
    return ERROR_SUCCESS;
}

const PUBLISHED_PACKAGE& PublishedPackages::Find(const wchar_t* pszInf) {
    auto known = m_results.find(pszInf);
    if (known != m_results.end())
        return known->second;
    PUBLISHED_PACKAGE& stFound = m_results[pszInf];
    std::string csPackage;
    stFound.dwError = ReadInfFile(pszInf, csPackage);
    if (stFound.dwError != ERROR_SUCCESS) {
        stFound.bPackageUnreadable = true;
        stFound.csFailedPath = pszInf;
        return stFound;
    }
    stFound.dwError = ListFolder(stFound.csFailedPath);
    if (stFound.dwError != ERROR_SUCCESS)
        return stFound;
    std::vector<std::wstring> arCandidates;
    auto sameSize = m_bySize.find(csPackage.size());
    if (sameSize != m_bySize.end())
        arCandidates = sameSize->second;
    // Windows publishes packages as oemN.inf; Wine's setup API keeps the package's own name when it is
    // free. A system INF with that name has other content, so the content decides either way.
    DWORD dwSkipped = ERROR_SUCCESS; // a candidate that could not be read (Windows may be writing it)
    std::wstring csSkipped;
    std::vector<STORE_FILE> arOwn;
    const std::wstring csOwn = FileNameOf(pszInf);
    const DWORD dwOwn = ListStoreFiles(m_csFolder, csOwn, arOwn);
    if (dwOwn != ERROR_SUCCESS) {
        dwSkipped = dwOwn;
        csSkipped = m_csFolder + L"\\" + csOwn;
    }
    for (const STORE_FILE& f : arOwn) {
        if (f.nSize == csPackage.size() && m_names.count(NameKey(f.csName)) == 0)
            arCandidates.push_back(f.csName);
    }
    for (const std::wstring& csName : arCandidates) {
        std::string csPublished;
        const std::wstring csPath = m_csFolder + L"\\" + csName;
        const DWORD dwRead = ReadInfFile(csPath, csPublished);
        if (dwRead != ERROR_SUCCESS) {
            if (dwSkipped == ERROR_SUCCESS) {
                dwSkipped = dwRead;
                csSkipped = csPath;
            }
            if (stFound.dwUnreadCopy == ERROR_SUCCESS) {
                stFound.dwUnreadCopy = dwRead;
                stFound.csUnreadCopy = csPath;
            }
            continue;
        }
        if (csPublished == csPackage)
            stFound.arNames.push_back(csName);
    }
    // An unreadable candidate (or search) is the failure when nothing else was the package; a copy
    // that could not be read beside copies found stays named, since it may be one more.
    if (stFound.arNames.empty()) {
        stFound.dwUnreadCopy = ERROR_SUCCESS;
        stFound.csUnreadCopy.clear();
        if (dwSkipped != ERROR_SUCCESS) {
            stFound.dwError = dwSkipped;
            stFound.csFailedPath = csSkipped;
        }
    }
    return stFound;
}

void PublishedPackages::Forget(const std::wstring& csName) {
    const std::wstring csKey = NameKey(csName);
    m_names.erase(csKey);
    for (auto& [nSize, arNames] : m_bySize)
        std::erase_if(arNames, [&](const std::wstring& n) { return NameKey(n) == csKey; });
    for (auto& [csInf, stFound] : m_results)
        std::erase_if(stFound.arNames, [&](const std::wstring& n) { return NameKey(n) == csKey; });
}
