#pragma once
// The platform calls that need hardware, that Wine only pretends, or whose failure tests must be able
// to provoke. Same signatures as the platform functions; filled with the real ones by default. The
// driver-store entries stay null unless the library was loaded from the program's folder. Every call
// that opens or closes a handle is here too, so that tests can count them.
// The import table names only Windows' KnownDLLs, which Windows always takes from System32. The
// entries of every other library (newdev, cfgmgr32, crypt32) are looked up in System32 at start-up:
// a DLL of the same name beside the program (a download folder) is never loaded.
#include <windows.h>
#include <setupapi.h>
#include <wincrypt.h>
#include <shlobj.h>
#include <cfgmgr32.h>
#include "difx_api.h"

struct PLATFORM {
    decltype(&::GetModuleHandleW) GetModuleHandleW;
    decltype(&::GetCommandLineW) GetCommandLineW;
    decltype(&::GetModuleFileNameW) GetModuleFileNameW;
    decltype(&::GetConsoleMode) GetConsoleMode;
    decltype(&::SetConsoleTextAttribute) SetConsoleTextAttribute;
    decltype(&::WriteConsoleW) WriteConsoleW;
    decltype(&::RegOpenKeyExW) RegOpenKeyExW;
    decltype(&::RegQueryValueExW) RegQueryValueExW;
    decltype(&::RegCloseKey) RegCloseKey;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::ReadFile) ReadFile;
    decltype(&::GetFileType) GetFileType;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindNextFileW) FindNextFileW;
    decltype(&::FindClose) FindClose;
    decltype(&::GetSystemWindowsDirectoryW) GetSystemWindowsDirectoryW;
    decltype(&::SHGetSpecialFolderPathW) SHGetSpecialFolderPathW;
    decltype(&::SHCreateDirectoryExW) SHCreateDirectoryExW;
    decltype(&::GetVersionExW) GetVersionExW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::GetFullPathNameW) GetFullPathNameW;
    decltype(&::LoadLibraryExW) LoadLibraryExW;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::FreeLibrary) FreeLibrary;
    BOOL(WINAPI* UpdateDriverForPlugAndPlayDevicesW)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
    PFN_DIFXAPISetLogCallbackW DIFXAPISetLogCallbackW;
    PFN_DriverPackagePreinstallW DriverPackagePreinstallW;
    PFN_DriverPackageUninstallW DriverPackageUninstallW;
    decltype(&::SetupCopyOEMInfW) SetupCopyOEMInfW;
    decltype(&::SetupUninstallOEMInfW) SetupUninstallOEMInfW;
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) SetupDiGetDeviceRegistryPropertyW;
    decltype(&::SetupDiCallClassInstaller) SetupDiCallClassInstaller;
    decltype(&::SetupDiGetDeviceInstanceIdW) SetupDiGetDeviceInstanceIdW;
    decltype(&::CM_Get_DevNode_Status) CM_Get_DevNode_Status;
    decltype(&::SetupDiGetDeviceInstallParamsW) SetupDiGetDeviceInstallParamsW;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::CryptQueryObject) CryptQueryObject;
    decltype(&::CertOpenStore) CertOpenStore;
    decltype(&::CertAddCertificateContextToStore) CertAddCertificateContextToStore;
    decltype(&::CertCloseStore) CertCloseStore;
    decltype(&::CertGetCertificateContextProperty) CertGetCertificateContextProperty;
    decltype(&::CertFindCertificateInStore) CertFindCertificateInStore;
    decltype(&::CertDeleteCertificateFromStore) CertDeleteCertificateFromStore;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
    decltype(&::CertFreeCTLContext) CertFreeCTLContext;
    decltype(&::CertFreeCRLContext) CertFreeCRLContext;
    decltype(&::RegisterEventSourceW) RegisterEventSourceW;
    decltype(&::ReportEventW) ReportEventW;
    decltype(&::DeregisterEventSource) DeregisterEventSource;
};

extern PLATFORM g_Platform;

// The table as the program starts with it.
PLATFORM DefaultPlatform();

// Loads a library of Windows from System32 alone (LOAD_LIBRARY_SEARCH_SYSTEM32); where Windows lacks
// that flag (Windows 7 without KB2533623: ERROR_INVALID_PARAMETER), by its full System32 path.
HMODULE LoadSystemLibrary(const wchar_t* pszName, decltype(&::LoadLibraryExW) pLoad = ::LoadLibraryExW);
