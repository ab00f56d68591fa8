#pragma once
// The platform calls that need hardware, that Wine only pretends, or whose failure tests must be able
// to provoke. Same signatures as the platform functions; filled with the real ones by default. The
// driver-store entries stay null unless the library was loaded from the program's folder.
#include <windows.h>
#include <setupapi.h>
#include <wincrypt.h>
#include <shlobj.h>
#include "difx_api.h"

struct PLATFORM {
    decltype(&::GetModuleHandleW) GetModuleHandleW;
    decltype(&::GetCommandLineW) GetCommandLineW;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::SHGetSpecialFolderPathW) SHGetSpecialFolderPathW;
    BOOL(WINAPI* UpdateDriverForPlugAndPlayDevicesW)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
    PFN_DIFXAPISetLogCallbackW DIFXAPISetLogCallbackW;
    PFN_DriverPackagePreinstallW DriverPackagePreinstallW;
    PFN_DriverPackageUninstallW DriverPackageUninstallW;
    decltype(&::SetupCopyOEMInfW) SetupCopyOEMInfW;
    decltype(&::SetupUninstallOEMInfW) SetupUninstallOEMInfW;
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiCallClassInstaller) SetupDiCallClassInstaller;
    decltype(&::CertOpenStore) CertOpenStore;
    decltype(&::CertAddCertificateContextToStore) CertAddCertificateContextToStore;
};

extern PLATFORM g_Platform;

// The table as the program starts with it.
PLATFORM DefaultPlatform();
