#include "platform.h"
#include <newdev.h>

PLATFORM DefaultPlatform() {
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
    p.UpdateDriverForPlugAndPlayDevicesW = ::UpdateDriverForPlugAndPlayDevicesW;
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
    p.CM_Get_DevNode_Status = ::CM_Get_DevNode_Status;
    p.SetupDiGetDeviceInstallParamsW = ::SetupDiGetDeviceInstallParamsW;
    p.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
    p.CryptQueryObject = ::CryptQueryObject;
    p.CertOpenStore = ::CertOpenStore;
    p.CertAddCertificateContextToStore = ::CertAddCertificateContextToStore;
    p.CertCloseStore = ::CertCloseStore;
    p.CertGetCertificateContextProperty = ::CertGetCertificateContextProperty;
    p.CertFindCertificateInStore = ::CertFindCertificateInStore;
    p.CertFreeCertificateContext = ::CertFreeCertificateContext;
    p.RegisterEventSourceW = ::RegisterEventSourceW;
    p.ReportEventW = ::ReportEventW;
    p.DeregisterEventSource = ::DeregisterEventSource;
    return p;
}

PLATFORM g_Platform = DefaultPlatform();
