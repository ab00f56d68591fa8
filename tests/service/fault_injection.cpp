/*
 * Wraps each entry of g_Platform with the shared fault layer, so that every platform call the
 * service makes is recorded as a call site and any chosen one can be made to fail. Install walks
 * the table once: Wrap is given the entry, the name the site is recorded under and how that call
 * reports failure. WrapOpen and WrapClose add a hook that passes a handle the call produced to
 * Held, or one it gave back to Released. From those the sweeps count what stayed open and what was
 * closed without being open. The tests put their own replacements into g_Platform first and call
 * Install after.
 */
#include "fault_injection.h"

#include <tuple>

// The calls each line of an open log makes, in order. The command and runtime sweeps pass these
// through, so writing a log line never becomes a failing call site there.
const std::vector<std::string> kLogLineCalls = {"LockFileEx", "GetFileSizeEx", "WriteFile", "UnlockFileEx"};

using namespace faults;

namespace {

// Builds a tuple of the arguments and returns the last one. With (a, b, c), sizeof...(T) is 3 and
// index 2 is taken. It is used where the out parameter a hook needs is the call's final argument,
// and it needs at least one argument to compile.
template <typename... T> auto LastOf(T... values) {
    return std::get<sizeof...(T) - 1>(std::tuple<T...>(values...));
}

} // namespace

void FaultInjector::Install() {
    using P = PlatformTable;
    PlatformTable& t = g_Platform;
    // Most calls report failure by returning zero, FALSE or null.
    const Fails Z = Fails::Zero;

    Wrap<&P::GetModuleHandleW>(t, "GetModuleHandleW", Z);
    Wrap<&P::GetCommandLineW>(t, "GetCommandLineW", Z);
    Wrap<&P::GetModuleFileNameW>(t, "GetModuleFileNameW", Z);
    // GetStdHandle reports failure with INVALID_HANDLE_VALUE, not null.
    Wrap<&P::GetStdHandle>(t, "GetStdHandle", Fails::InvalidHandle);
    Wrap<&P::HeapSetInformation>(t, "HeapSetInformation", Z);
    Wrap<&P::SetDllDirectoryW>(t, "SetDllDirectoryW", Z);
    Wrap<&P::GetProcAddress>(t, "GetProcAddress", Z);
    Wrap<&P::GetSystemDirectoryW>(t, "GetSystemDirectoryW", Z);
    Wrap<&P::GetVersionExW>(t, "GetVersionExW", Z);
    // Never: the call still appears as a call site, marked not failable, so the sweeps skip it.
    // Calls returning nothing, or that cannot fail, use it.
    Wrap<&P::GetNativeSystemInfo>(t, "GetNativeSystemInfo", Fails::Never);

    // The hook receives the result followed by all arguments. A null result opened nothing, so
    // only real handles are counted as held.
    WrapOpen<&P::CreateEventW>(t, "CreateEventW", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Event, h);
    });
    Wrap<&P::SetEvent>(t, "SetEvent", Z);
    Wrap<&P::ResetEvent>(t, "ResetEvent", Z);
    Wrap<&P::WaitForSingleObject>(t, "WaitForSingleObject", Fails::WaitFailed);
    Wrap<&P::Sleep>(t, "Sleep", Fails::Never);
    WrapOpen<&P::CreateThread>(t, "CreateThread", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Thread, h);
    });
    // Every kernel handle, whatever HeldKind it was held under, is released under one Kernel
    // family.
    WrapClose<&P::CloseHandle>(t, "CloseHandle", Z, [](HANDLE h) { Released(Family::Kernel, h); });
    Wrap<&P::TerminateProcess>(t, "TerminateProcess", Z);
    // Shared by CreateProcessW and CreateProcessAsUserW, whose last argument is the
    // PROCESS_INFORMATION. On success both the process handle and the thread handle are held, and
    // each must later be closed or be one the sweep keeps by design.
    auto processOpened = [](BOOL bOk, auto... args) {
        if (!bOk)
            return;
        PROCESS_INFORMATION* pInfo = LastOf(args...);
        Held(HeldKind::Process, pInfo->hProcess);
        Held(HeldKind::Thread, pInfo->hThread);
    };
    WrapOpen<&P::CreateProcessW>(t, "CreateProcessW", Z, processOpened);
    WrapOpen<&P::CreateFileW>(t, "CreateFileW", Fails::InvalidHandle, [](HANDLE h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::File, h);
    });
    Wrap<&P::DeviceIoControl>(t, "DeviceIoControl", Z);
    Wrap<&P::AcquireSRWLockExclusive>(t, "AcquireSRWLockExclusive", Fails::Never);
    Wrap<&P::ReleaseSRWLockExclusive>(t, "ReleaseSRWLockExclusive", Fails::Never);

    // Shared by the three calls that return an SC_HANDLE. CloseServiceHandle releases them under
    // the Service family.
    auto serviceOpened = [](SC_HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::ScHandle, h);
    };
    WrapOpen<&P::OpenSCManagerW>(t, "OpenSCManagerW", Z, serviceOpened);
    WrapOpen<&P::OpenServiceW>(t, "OpenServiceW", Z, serviceOpened);
    WrapOpen<&P::CreateServiceW>(t, "CreateServiceW", Z, serviceOpened);
    Wrap<&P::ChangeServiceConfig2W>(t, "ChangeServiceConfig2W", Z);
    Wrap<&P::StartServiceW>(t, "StartServiceW", Z);
    Wrap<&P::ControlService>(t, "ControlService", Z);
    Wrap<&P::DeleteService>(t, "DeleteService", Z);
    WrapClose<&P::CloseServiceHandle>(t, "CloseServiceHandle", Z,
                                      [](SC_HANDLE h) { Released(Family::Service, h); });
    Wrap<&P::StartServiceCtrlDispatcherW>(t, "StartServiceCtrlDispatcherW", Z);
    Wrap<&P::RegisterServiceCtrlHandlerExW>(t, "RegisterServiceCtrlHandlerExW", Z);
    Wrap<&P::SetServiceStatus>(t, "SetServiceStatus", Z);

    // Registry calls return their error as a status code. The hook names every parameter to reach
    // the key out parameter and holds the key only on ERROR_SUCCESS.
    WrapOpen<&P::RegOpenKeyExW>(t, "RegOpenKeyExW", Fails::StatusCode,
                                [](LSTATUS status, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY phKey) {
                                    if (status == ERROR_SUCCESS)
                                        Held(HeldKind::RegistryKey, *phKey);
                                });
    Wrap<&P::RegQueryValueExW>(t, "RegQueryValueExW", Fails::StatusCode);
    Wrap<&P::RegDeleteValueW>(t, "RegDeleteValueW", Fails::StatusCode);
    WrapClose<&P::RegCloseKey>(t, "RegCloseKey", Fails::StatusCode,
                               [](HKEY h) { Released(Family::Registry, h); });
    WrapOpen<&P::RegCreateKeyExW>(t, "RegCreateKeyExW", Fails::StatusCode,
                                  [](LSTATUS status, HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                     LPSECURITY_ATTRIBUTES, PHKEY phKey, LPDWORD) {
                                      if (status == ERROR_SUCCESS)
                                          Held(HeldKind::RegistryKey, *phKey);
                                  });
    Wrap<&P::RegSetValueExW>(t, "RegSetValueExW", Fails::StatusCode);
    Wrap<&P::RegDeleteKeyW>(t, "RegDeleteKeyW", Fails::StatusCode);

    WrapOpen<&P::RegisterEventSourceW>(t, "RegisterEventSourceW", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::EventSource, h);
    });
    Wrap<&P::ReportEventW>(t, "ReportEventW", Z);
    WrapClose<&P::DeregisterEventSource>(t, "DeregisterEventSource", Z,
                                         [](HANDLE h) { Released(Family::EventLog, h); });

    // SHGetFolderPathW reports failure through its HRESULT.
    Wrap<&P::SHGetFolderPathW>(t, "SHGetFolderPathW", Fails::HResult);
    Wrap<&P::ConvertStringSecurityDescriptorToSecurityDescriptorW>(
        t, "ConvertStringSecurityDescriptorToSecurityDescriptorW", Z);
    Wrap<&P::LocalFree>(t, "LocalFree", Fails::Never); // frees what it is given; nothing to fail
    Wrap<&P::CreateDirectoryW>(t, "CreateDirectoryW", Z);
    // GetFileAttributesW reports failure by returning INVALID_FILE_ATTRIBUTES, all bits set.
    Wrap<&P::GetFileAttributesW>(t, "GetFileAttributesW", Fails::AllOnes);
    Wrap<&P::GetFileInformationByHandle>(t, "GetFileInformationByHandle", Z);
    Wrap<&P::GetSecurityInfo>(t, "GetSecurityInfo", Fails::StatusCode);
    WrapOpen<&P::OpenProcessToken>(t, "OpenProcessToken", Z, [](BOOL bOk, HANDLE, DWORD, PHANDLE phToken) {
        if (bOk)
            Held(HeldKind::Token, *phToken);
    });
    Wrap<&P::GetTokenInformation>(t, "GetTokenInformation", Z);
    // No longer called by the service; wrapped so that a call would be seen.
    WrapOpen<&P::CreateMutexW>(t, "CreateMutexW", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Mutex, h);
    });
    Wrap<&P::WaitForSingleObjectEx>(t, "WaitForSingleObjectEx", Fails::WaitFailed);
    Wrap<&P::ReleaseMutex>(t, "ReleaseMutex", Z);
    Wrap<&P::SleepEx>(t, "SleepEx", Fails::Never);
    Wrap<&P::LockFileEx>(t, "LockFileEx", Z);
    Wrap<&P::UnlockFileEx>(t, "UnlockFileEx", Z);
    Wrap<&P::MoveFileExW>(t, "MoveFileExW", Z);
    Wrap<&P::GetTickCount64>(t, "GetTickCount64", Fails::Never);
    Wrap<&P::DeleteFileW>(t, "DeleteFileW", Z);
    Wrap<&P::GetFileSizeEx>(t, "GetFileSizeEx", Z);
    Wrap<&P::WriteFile>(t, "WriteFile", Z);
    Wrap<&P::ReadFile>(t, "ReadFile", Z);
    Wrap<&P::SetFilePointerEx>(t, "SetFilePointerEx", Z);
    Wrap<&P::SetEndOfFile>(t, "SetEndOfFile", Z);

    Wrap<&P::RegisterDeviceNotificationW>(t, "RegisterDeviceNotificationW", Z);
    WrapOpen<&P::SetupDiGetClassDevsW>(t, "SetupDiGetClassDevsW", Fails::InvalidHandle,
                                       [](HDEVINFO h, auto...) {
                                           if (h != INVALID_HANDLE_VALUE)
                                               Held(HeldKind::DeviceInfoList, h);
                                       });
    // The device list (the USB mass-storage CD-ROMs) and the interface lists serve different ends.
    HookOf<& P::SetupDiGetClassDevsW>::purpose = [](const GUID*, PCWSTR, HWND, DWORD dwFlags) {
        return std::string((dwFlags & DIGCF_DEVICEINTERFACE) ? "(interfaces)" : "(devices)");
    };
    Wrap<&P::SetupDiEnumDeviceInterfaces>(t, "SetupDiEnumDeviceInterfaces", Z);
    Wrap<&P::SetupDiGetDeviceInterfaceDetailW>(t, "SetupDiGetDeviceInterfaceDetailW", Z);
    Wrap<&P::SetupDiEnumDeviceInfo>(t, "SetupDiEnumDeviceInfo", Z);
    Wrap<&P::SetupDiGetDeviceInstanceIdW>(t, "SetupDiGetDeviceInstanceIdW", Z);
    WrapClose<&P::SetupDiDestroyDeviceInfoList>(t, "SetupDiDestroyDeviceInfoList", Z,
                                                [](HDEVINFO h) { Released(Family::DeviceInfo, h); });
    // Configuration-manager calls return a CONFIGRET code rather than setting the last error.
    Wrap<&P::CM_Get_Device_IDW>(t, "CM_Get_Device_IDW", Fails::ConfigRet);
    Wrap<&P::CM_Get_Parent>(t, "CM_Get_Parent", Fails::ConfigRet);

    // The list is held only when the call succeeded and gave a non-null pointer. WTSFreeMemory
    // returns nothing, hence Never.
    WrapOpen<&P::WTSEnumerateSessionsW>(
        t, "WTSEnumerateSessionsW", Z,
        [](BOOL bOk, HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW* ppInfo, DWORD*) {
            if (bOk && *ppInfo != nullptr)
                Held(HeldKind::SessionList, *ppInfo);
        });
    WrapClose<&P::WTSFreeMemory>(t, "WTSFreeMemory", Fails::Never,
                                 [](PVOID p) { Released(Family::SessionList, p); });
    Wrap<&P::WTSGetActiveConsoleSessionId>(t, "WTSGetActiveConsoleSessionId", Fails::Never);
    WrapOpen<&P::WTSQueryUserToken>(t, "WTSQueryUserToken", Z, [](BOOL bOk, ULONG, PHANDLE phToken) {
        if (bOk)
            Held(HeldKind::Token, *phToken);
    });
    // The new token is written through the last argument, so LastOf finds it.
    WrapOpen<&P::DuplicateTokenEx>(t, "DuplicateTokenEx", Z, [](BOOL bOk, auto... args) {
        if (bOk)
            Held(HeldKind::Token, *LastOf(args...));
    });
    WrapOpen<&P::CreateEnvironmentBlock>(t, "CreateEnvironmentBlock", Z,
                                         [](BOOL bOk, LPVOID* ppEnvironment, auto...) {
                                             if (bOk)
                                                 Held(HeldKind::Environment, *ppEnvironment);
                                         });
    WrapClose<&P::DestroyEnvironmentBlock>(t, "DestroyEnvironmentBlock", Z,
                                           [](LPVOID p) { Released(Family::Environment, p); });
    WrapOpen<&P::CreateProcessAsUserW>(t, "CreateProcessAsUserW", Z, processOpened);

    // No handle exists here, so one Sockets entry with a null value is held on a zero result. The
    // matching WSACleanup releases it and fails with SOCKET_ERROR, so every successful start must
    // be paired with a cleanup.
    WrapOpen<&P::WSAStartup>(t, "WSAStartup", Fails::StatusCode, [](int iResult, auto...) {
        if (iResult == 0)
            Held(HeldKind::Sockets, nullptr);
    });
    WrapClose<&P::WSACleanup>(t, "WSACleanup", Fails::SocketError,
                              []() { Released(Family::Sockets, nullptr); });
    Wrap<&P::gethostbyname>(t, "gethostbyname", Z);
}
