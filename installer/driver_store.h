#pragma once
// Puts driver packages into the driver store and takes them out again: through the DIFx library
// when the program's folder ships it, otherwise through the setup API that every Windows has.
#include <windows.h>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "difx_api.h"

// A package that is not in the driver store (the setup API's own code for it).
constexpr DWORD ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE = 0xE0000302;

// Loads DIFxAPI.dll by full path from the program's folder, only when the file is there, and fills
// the driver-store entries of the platform table. False when it is absent or incomplete.
bool LoadDriverStoreLibrary(const std::wstring& csProgramFolder);
// Releases what LoadDriverStoreLibrary loaded and empties the table's entries again.
void UnloadDriverStoreLibrary();

// True when the DIFx entries of the platform table are filled.
bool DriverStoreUsesDifx();
// Says once per run, on both channels, which way the driver store is reached.
void AnnounceDriverStore(const std::wstring& csProgramFolder);
void ResetDriverStoreAnnouncement();

// Registers (or with nullptr removes) the DIFx log callback; nothing to do without the library.
void SetDriverStoreLogCallback(DIFXAPILOGCALLBACK_W pCallback);
// Preinstall: DIFx DriverPackagePreinstallW, or SetupCopyOEMInfW with the Win32 error code as result.
DWORD PreinstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags);

// Why an INF is not read, so that it never matches: its name opens no file on disk (COM3, CON, NUL,
// a pipe), whose read may block or yield nothing, or the file is empty, which would equal every
// other empty file.
constexpr DWORD ERROR_INF_NOT_A_DISK_FILE = ERROR_BAD_DEVICE;
constexpr DWORD ERROR_INF_EMPTY = ERROR_HANDLE_EOF;

// Where a package is published in the driver store, found without writing anything: the INF files
// that Windows keeps for published packages in %WINDIR%\INF (oemN.inf, or the package's own name
// where the setup API keeps that) whose content equals the package's INF.
struct PUBLISHED_PACKAGE {
    DWORD dwError = ERROR_SUCCESS;     // why nothing could be said: the package's INF or the folder
                                       // can't be read, or no copy matched and one could not be read
    bool bPackageUnreadable = false;   // the failure was the package's own INF
    std::wstring csFailedPath;         // the file or folder whose call failed
    std::vector<std::wstring> arNames; // published names with the same content, in folder order
    // A published INF of the package's size that could not be read while other copies matched: it may
    // be the package as well, so the caller says so (the path and the code of the failed read).
    DWORD dwUnreadCopy = ERROR_SUCCESS;
    std::wstring csUnreadCopy;
};

// The lookups of one run. The folder's oem*.inf files are listed once (by size), and each package
// INF's result is kept, so that a run's cost does not grow with entries times published INF files.
// A listing that failed is tried again by the next lookup.
class PublishedPackages {
  public:
    const PUBLISHED_PACKAGE& Find(const wchar_t* pszInf);
    // A published copy that was uninstalled: no later lookup names it.
    void Forget(const std::wstring& csName);

  private:
    DWORD ListFolder(std::wstring& csFailedPath);

    bool m_bListed = false;
    std::wstring m_csFolder;
    std::map<ULONGLONG, std::vector<std::wstring>> m_bySize; // oem*.inf names, in folder order
    std::set<std::wstring> m_names;                          // the same names, A-Z upper-cased
    std::map<std::wstring, PUBLISHED_PACKAGE> m_results;     // by package INF path
};
// One lookup on its own.
PUBLISHED_PACKAGE FindPublishedPackage(const wchar_t* pszInf);

// Uninstall: DIFx DriverPackageUninstallW, or SetupUninstallOEMInfW on every published copy of the
// package (the result is the first failure); the run's lookups are shared through store.
DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot,
                             PublishedPackages& store);
DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot);
