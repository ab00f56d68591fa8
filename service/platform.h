#pragma once
// The service's one seam to the system: every call that needs hardware, that Wine only pretends,
// that waits long, or that can fail goes through this table. It is filled with the real functions;
// tests replace entries for their own duration. No logic lives here.
#include <winsock2.h>
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <wtsapi32.h>
#include <userenv.h>
#include <shlobj.h>
#include <sddl.h>
#include <aclapi.h>

struct PlatformTable {
    // Process start and console
    decltype(&::GetModuleHandleW) GetModuleHandleW;
    decltype(&::GetCommandLineW) GetCommandLineW;
    decltype(&::GetModuleFileNameW) GetModuleFileNameW;
    decltype(&::GetStdHandle) GetStdHandle;
    decltype(&::HeapSetInformation) HeapSetInformation;
    decltype(&::SetDllDirectoryW) SetDllDirectoryW;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::GetSystemDirectoryW) GetSystemDirectoryW;
    decltype(&::GetVersionExW) GetVersionExW;
    decltype(&::GetNativeSystemInfo) GetNativeSystemInfo;

    // Events, threads, waits, processes, files
    decltype(&::CreateEventW) CreateEventW;
    decltype(&::SetEvent) SetEvent;
    decltype(&::ResetEvent) ResetEvent;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::Sleep) Sleep;
    decltype(&::CreateThread) CreateThread;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::TerminateProcess) TerminateProcess;
    decltype(&::CreateProcessW) CreateProcessW;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::DeviceIoControl) DeviceIoControl;
    decltype(&::AcquireSRWLockExclusive) AcquireSRWLockExclusive;
    decltype(&::ReleaseSRWLockExclusive) ReleaseSRWLockExclusive;

    // Service control manager
    decltype(&::OpenSCManagerW) OpenSCManagerW;
    decltype(&::OpenServiceW) OpenServiceW;
    decltype(&::CreateServiceW) CreateServiceW;
    decltype(&::ChangeServiceConfig2W) ChangeServiceConfig2W;
    decltype(&::StartServiceW) StartServiceW;
    decltype(&::ControlService) ControlService;
    decltype(&::DeleteService) DeleteService;
    decltype(&::CloseServiceHandle) CloseServiceHandle;
    decltype(&::StartServiceCtrlDispatcherW) StartServiceCtrlDispatcherW;
    decltype(&::RegisterServiceCtrlHandlerExW) RegisterServiceCtrlHandlerExW;
    decltype(&::SetServiceStatus) SetServiceStatus;

    // Registry
    decltype(&::RegOpenKeyExW) RegOpenKeyExW;
    decltype(&::RegQueryValueExW) RegQueryValueExW;
    decltype(&::RegDeleteValueW) RegDeleteValueW;
    decltype(&::RegCloseKey) RegCloseKey;
    decltype(&::RegCreateKeyExW) RegCreateKeyExW;
    decltype(&::RegSetValueExW) RegSetValueExW;
    decltype(&::RegDeleteKeyW) RegDeleteKeyW;

    // The Application event log
    decltype(&::RegisterEventSourceW) RegisterEventSourceW;
    decltype(&::ReportEventW) ReportEventW;
    decltype(&::DeregisterEventSource) DeregisterEventSource;

    // The log file: its folder and who may change it, the writers' turn, appending and moving a
    // full file aside. The writers wait with an entry of their own, so that a test that scripts the
    // service's waits leaves the log alone.
    decltype(&::SHGetFolderPathW) SHGetFolderPathW;
    decltype(&::ConvertStringSecurityDescriptorToSecurityDescriptorW)
        ConvertStringSecurityDescriptorToSecurityDescriptorW;
    decltype(&::LocalFree) LocalFree;
    decltype(&::CreateDirectoryW) CreateDirectoryW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
    decltype(&::GetSecurityInfo) GetSecurityInfo;
    decltype(&::OpenProcessToken) OpenProcessToken;
    decltype(&::GetTokenInformation) GetTokenInformation;
    decltype(&::CreateMutexW) CreateMutexW;
    decltype(&::WaitForSingleObjectEx) WaitForSingleObjectEx;
    decltype(&::ReleaseMutex) ReleaseMutex;
    decltype(&::GetTickCount64) GetTickCount64;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::GetFileSizeEx) GetFileSizeEx;
    decltype(&::WriteFile) WriteFile;
    decltype(&::ReadFile) ReadFile;
    decltype(&::SetFilePointerEx) SetFilePointerEx;
    decltype(&::SetEndOfFile) SetEndOfFile;
    decltype(&::LockFileEx) LockFileEx;
    decltype(&::UnlockFileEx) UnlockFileEx;
    decltype(&::MoveFileExW) MoveFileExW;
    decltype(&::SleepEx) SleepEx;

    // Devices
    decltype(&::RegisterDeviceNotificationW) RegisterDeviceNotificationW;
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailW) SetupDiGetDeviceInterfaceDetailW;
    decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
    decltype(&::SetupDiGetDeviceInstanceIdW) SetupDiGetDeviceInstanceIdW;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::CM_Get_Device_IDW) CM_Get_Device_IDW;
    decltype(&::CM_Get_Parent) CM_Get_Parent;

    // User sessions
    decltype(&::WTSEnumerateSessionsW) WTSEnumerateSessionsW;
    decltype(&::WTSFreeMemory) WTSFreeMemory;
    decltype(&::WTSGetActiveConsoleSessionId) WTSGetActiveConsoleSessionId;
    decltype(&::WTSQueryUserToken) WTSQueryUserToken;
    decltype(&::DuplicateTokenEx) DuplicateTokenEx;
    decltype(&::CreateEnvironmentBlock) CreateEnvironmentBlock;
    decltype(&::DestroyEnvironmentBlock) DestroyEnvironmentBlock;
    decltype(&::CreateProcessAsUserW) CreateProcessAsUserW;

    // Windows Sockets
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::WSACleanup) WSACleanup;
    decltype(&::gethostbyname) gethostbyname;
};

extern PlatformTable g_Platform;
