#include "platform.h"
#include <string>
#include <type_traits>

namespace {
// The import table names only Windows' KnownDLLs, which Windows always takes from System32.
// wtsapi32, userenv and cfgmgr32 are not among them: a DLL of that name beside the program would be
// loaded instead, before any code of ours runs. They are loaded here from System32 alone, once, and
// stay loaded for the life of the process (the table points into them).
HMODULE LoadSystemLibrary(const wchar_t* pszName) {
    HMODULE hModule = ::LoadLibraryExW(pszName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (hModule != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER)
        return hModule;
    // Windows 7 without KB2533623 lacks the flag: the full System32 path, whose folder is then also
    // where the library's own imports are looked for first.
    wchar_t szSystem[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(szSystem, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return nullptr;
    const std::wstring csPath = std::wstring(szSystem, n) + L"\\" + pszName;
    return ::LoadLibraryExW(csPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Stands in for a function whose library could not be had: it fails as the call reports failure,
// with ERROR_MOD_NOT_FOUND, so that the step logs its error instead of calling a null pointer.
template <typename F> struct Unavailable;
template <typename R, typename... A> struct Unavailable<R(WINAPI*)(A...)> {
    static R WINAPI Call(A...) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        if constexpr (std::is_void_v<R>)
            return;
        else if constexpr (std::is_same_v<R, BOOL>)
            return FALSE;
        else
            return static_cast<R>(CR_FAILURE); // CONFIGRET, the one other result type here
    }
};

struct SystemLibraries {
    HMODULE hWtsapi32 = LoadSystemLibrary(L"wtsapi32.dll");
    HMODULE hUserenv = LoadSystemLibrary(L"userenv.dll");
    HMODULE hCfgmgr32 = LoadSystemLibrary(L"cfgmgr32.dll");
};
const SystemLibraries& Libraries() {
    static const SystemLibraries libraries;
    return libraries;
}

template <typename F> F SystemFunction(HMODULE SystemLibraries::*pLibrary, const char* pszName) {
    const HMODULE hModule = Libraries().*pLibrary;
    void* pFunction =
        hModule != nullptr ? reinterpret_cast<void*>(::GetProcAddress(hModule, pszName)) : nullptr;
    return pFunction != nullptr ? reinterpret_cast<F>(pFunction) : &Unavailable<F>::Call;
}
#define SYSTEM_FUNCTION(library, name) SystemFunction<decltype(&::name)>(&SystemLibraries::library, #name)
} // namespace

PlatformTable g_Platform = {
    .GetModuleHandleW = ::GetModuleHandleW,
    .GetCommandLineW = ::GetCommandLineW,
    .GetModuleFileNameW = ::GetModuleFileNameW,
    .GetStdHandle = ::GetStdHandle,
    .HeapSetInformation = ::HeapSetInformation,
    .SetDllDirectoryW = ::SetDllDirectoryW,
    .GetProcAddress = ::GetProcAddress,
    .GetSystemDirectoryW = ::GetSystemDirectoryW,
    .GetVersionExW = ::GetVersionExW,
    .GetNativeSystemInfo = ::GetNativeSystemInfo,

    .CreateEventW = ::CreateEventW,
    .SetEvent = ::SetEvent,
    .ResetEvent = ::ResetEvent,
    .WaitForSingleObject = ::WaitForSingleObject,
    .Sleep = ::Sleep,
    .CreateThread = ::CreateThread,
    .CloseHandle = ::CloseHandle,
    .TerminateProcess = ::TerminateProcess,
    .CreateProcessW = ::CreateProcessW,
    .CreateFileW = ::CreateFileW,
    .DeviceIoControl = ::DeviceIoControl,
    .AcquireSRWLockExclusive = ::AcquireSRWLockExclusive,
    .ReleaseSRWLockExclusive = ::ReleaseSRWLockExclusive,

    .OpenSCManagerW = ::OpenSCManagerW,
    .OpenServiceW = ::OpenServiceW,
    .CreateServiceW = ::CreateServiceW,
    .ChangeServiceConfig2W = ::ChangeServiceConfig2W,
    .StartServiceW = ::StartServiceW,
    .ControlService = ::ControlService,
    .DeleteService = ::DeleteService,
    .CloseServiceHandle = ::CloseServiceHandle,
    .StartServiceCtrlDispatcherW = ::StartServiceCtrlDispatcherW,
    .RegisterServiceCtrlHandlerExW = ::RegisterServiceCtrlHandlerExW,
    .SetServiceStatus = ::SetServiceStatus,

    .RegOpenKeyExW = ::RegOpenKeyExW,
    .RegQueryValueExW = ::RegQueryValueExW,
    .RegDeleteValueW = ::RegDeleteValueW,
    .RegCloseKey = ::RegCloseKey,
    .RegCreateKeyExW = ::RegCreateKeyExW,
    .RegSetValueExW = ::RegSetValueExW,
    .RegDeleteKeyW = ::RegDeleteKeyW,

    .RegisterEventSourceW = ::RegisterEventSourceW,
    .ReportEventW = ::ReportEventW,
    .DeregisterEventSource = ::DeregisterEventSource,

    .SHGetFolderPathW = ::SHGetFolderPathW,
    .ConvertStringSecurityDescriptorToSecurityDescriptorW =
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW,
    .LocalFree = ::LocalFree,
    .CreateDirectoryW = ::CreateDirectoryW,
    .GetFileAttributesW = ::GetFileAttributesW,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetSecurityInfo = ::GetSecurityInfo,
    .OpenProcessToken = ::OpenProcessToken,
    .GetTokenInformation = ::GetTokenInformation,
    .CreateMutexW = ::CreateMutexW,
    .WaitForSingleObjectEx = ::WaitForSingleObjectEx,
    .ReleaseMutex = ::ReleaseMutex,
    .GetTickCount64 = ::GetTickCount64,
    .DeleteFileW = ::DeleteFileW,
    .GetFileSizeEx = ::GetFileSizeEx,
    .WriteFile = ::WriteFile,
    .ReadFile = ::ReadFile,
    .SetFilePointerEx = ::SetFilePointerEx,
    .SetEndOfFile = ::SetEndOfFile,
    .LockFileEx = ::LockFileEx,
    .UnlockFileEx = ::UnlockFileEx,
    .MoveFileExW = ::MoveFileExW,
    .SleepEx = ::SleepEx,

    .RegisterDeviceNotificationW = ::RegisterDeviceNotificationW,
    .SetupDiGetClassDevsW = ::SetupDiGetClassDevsW,
    .SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces,
    .SetupDiGetDeviceInterfaceDetailW = ::SetupDiGetDeviceInterfaceDetailW,
    .SetupDiEnumDeviceInfo = ::SetupDiEnumDeviceInfo,
    .SetupDiGetDeviceInstanceIdW = ::SetupDiGetDeviceInstanceIdW,
    .SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList,
    .CM_Get_Device_IDW = SYSTEM_FUNCTION(hCfgmgr32, CM_Get_Device_IDW),
    .CM_Get_Parent = SYSTEM_FUNCTION(hCfgmgr32, CM_Get_Parent),

    .WTSEnumerateSessionsW = SYSTEM_FUNCTION(hWtsapi32, WTSEnumerateSessionsW),
    .WTSFreeMemory = SYSTEM_FUNCTION(hWtsapi32, WTSFreeMemory),
    .WTSGetActiveConsoleSessionId = ::WTSGetActiveConsoleSessionId,
    .WTSQueryUserToken = SYSTEM_FUNCTION(hWtsapi32, WTSQueryUserToken),
    .DuplicateTokenEx = ::DuplicateTokenEx,
    .CreateEnvironmentBlock = SYSTEM_FUNCTION(hUserenv, CreateEnvironmentBlock),
    .DestroyEnvironmentBlock = SYSTEM_FUNCTION(hUserenv, DestroyEnvironmentBlock),
    .CreateProcessAsUserW = ::CreateProcessAsUserW,

    .WSAStartup = ::WSAStartup,
    .WSACleanup = ::WSACleanup,
    .gethostbyname = ::gethostbyname,
};
