#pragma once
// Puts driver packages into the driver store and takes them out again: through the DIFx library
// when the program's folder ships it, otherwise through the setup API that every Windows has.
#include <windows.h>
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
// Uninstall: DIFx DriverPackageUninstallW, or SetupUninstallOEMInfW on the package's published name.
DWORD UninstallDriverPackage(const wchar_t* pszInf, DWORD dwFlags, BOOL* pbNeedReboot);

// Where a package is published in the driver store, found without writing anything: the INF files
// that Windows keeps for published packages in %WINDIR%\INF (oemN.inf, or the package's own name
// where the setup API keeps that) whose content equals the package's INF.
struct PUBLISHED_PACKAGE {
    DWORD dwError = ERROR_SUCCESS;     // the first failure; the lookup stops there
    bool bPackageUnreadable = false;   // the failure was the package's own INF
    std::wstring csFailedPath;         // the file or folder whose call failed
    std::vector<std::wstring> arNames; // published names with the same content, in folder order
};
PUBLISHED_PACKAGE FindPublishedPackage(const wchar_t* pszInf);
