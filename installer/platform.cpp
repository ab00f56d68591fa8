#include "platform.h"
#include <newdev.h>

PLATFORM DefaultPlatform() {
    PLATFORM p{};
    p.GetModuleHandleW = ::GetModuleHandleW;
    p.GetCommandLineW = ::GetCommandLineW;
    p.DeleteFileW = ::DeleteFileW;
    p.SHGetSpecialFolderPathW = ::SHGetSpecialFolderPathW;
    p.UpdateDriverForPlugAndPlayDevicesW = ::UpdateDriverForPlugAndPlayDevicesW;
    p.DIFXAPISetLogCallbackW = nullptr;
    p.DriverPackagePreinstallW = nullptr;
    p.DriverPackageUninstallW = nullptr;
    p.SetupCopyOEMInfW = ::SetupCopyOEMInfW;
    p.SetupUninstallOEMInfW = ::SetupUninstallOEMInfW;
    p.SetupDiGetClassDevsW = ::SetupDiGetClassDevsW;
    p.SetupDiCallClassInstaller = ::SetupDiCallClassInstaller;
    p.CertOpenStore = ::CertOpenStore;
    p.CertAddCertificateContextToStore = ::CertAddCertificateContextToStore;
    return p;
}

PLATFORM g_Platform = DefaultPlatform();
