#pragma once
// The driver-store library's (DIFxAPI.dll) entry points, flags and log callback, declared from
// their documented values: the library ships with driver packages, not with the compiler.
#include <windows.h>

enum DIFXAPI_LOG { DIFXAPI_SUCCESS = 0, DIFXAPI_INFO = 1, DIFXAPI_WARNING = 2, DIFXAPI_ERROR = 3 };

constexpr DWORD DRIVER_PACKAGE_REPAIR = 0x00000001;
constexpr DWORD DRIVER_PACKAGE_SILENT = 0x00000002;
constexpr DWORD DRIVER_PACKAGE_FORCE = 0x00000004;
constexpr DWORD DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT = 0x00000008;
constexpr DWORD DRIVER_PACKAGE_LEGACY_MODE = 0x00000010;
constexpr DWORD DRIVER_PACKAGE_DELETE_FILES = 0x00000020;

struct INSTALLERINFO_W {
    PWSTR pApplicationId;
    PWSTR pDisplayName;
    PWSTR pProductName;
    PWSTR pMfgName;
};
using PCINSTALLERINFO_W = const INSTALLERINFO_W*;

using DIFXAPILOGCALLBACK_W = void(__cdecl*)(DIFXAPI_LOG EventType, DWORD Error, PCWSTR EventDescription,
                                            PVOID CallbackContext);

using PFN_DIFXAPISetLogCallbackW = VOID(WINAPI*)(DIFXAPILOGCALLBACK_W LogCallback, PVOID CallbackContext);
using PFN_DriverPackagePreinstallW = DWORD(WINAPI*)(PCWSTR DriverPackageInfPath, DWORD Flags);
using PFN_DriverPackageUninstallW = DWORD(WINAPI*)(PCWSTR DriverPackageInfPath, DWORD Flags,
                                                   PCINSTALLERINFO_W pInstallerInfo, BOOL* pNeedReboot);

// File name of the library in the program's folder.
constexpr const wchar_t* kDifxLibraryName = L"DIFxAPI.dll";
