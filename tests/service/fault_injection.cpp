#include "fault_injection.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>

FaultInjector* g_pFaults = nullptr;

const std::vector<std::string> kLogLineCalls = {"WaitForSingleObjectEx", "GetFileSizeEx", "WriteFile",
                                                "ReleaseMutex"};

namespace {

// How a function reports failure.
enum class Fails {
    Zero,          // returns FALSE, null or 0 and sets the last error
    InvalidHandle, // returns INVALID_HANDLE_VALUE and sets the last error
    AllOnes,       // returns all bits set (INVALID_FILE_ATTRIBUTES) and sets the last error
    StatusCode,    // returns the error code itself (registry, Windows Sockets start-up)
    SocketError,   // returns SOCKET_ERROR and sets the last error
    WaitFailed,    // returns WAIT_FAILED and sets the last error
    ConfigRet,     // returns CR_FAILURE
    HResult,       // returns the error code as an HRESULT
    Never,         // has no failure (no result, or none that can fail)
};

// Which call closes a handle: a handle is open until the call of its family closes it.
enum Family {
    kServiceFamily,
    kRegistryFamily,
    kKernelFamily,
    kDeviceInfoFamily,
    kEnvironmentFamily,
    kSocketsFamily,
    kSessionListFamily
};

int FamilyOf(HeldKind kind) {
    switch (kind) {
    case HeldKind::ScHandle:
        return kServiceFamily;
    case HeldKind::RegistryKey:
        return kRegistryFamily;
    case HeldKind::DeviceInfoList:
        return kDeviceInfoFamily;
    case HeldKind::Environment:
        return kEnvironmentFamily;
    case HeldKind::Sockets:
        return kSocketsFamily;
    case HeldKind::SessionList:
        return kSessionListFamily;
    default:
        return kKernelFamily;
    }
}

template <typename R> R Failure(Fails fails, DWORD dwError) {
    switch (fails) {
    case Fails::InvalidHandle:
        SetLastError(dwError);
        if constexpr (std::is_pointer_v<R>)
            return reinterpret_cast<R>(INVALID_HANDLE_VALUE);
        else
            return R{};
    case Fails::AllOnes:
        SetLastError(dwError);
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(~R{});
        else
            return R{};
    case Fails::StatusCode:
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(dwError);
        else
            return R{};
    case Fails::SocketError:
        WSASetLastError(static_cast<int>(dwError));
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(SOCKET_ERROR);
        else
            return R{};
    case Fails::WaitFailed:
        SetLastError(dwError);
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(WAIT_FAILED);
        else
            return R{};
    case Fails::ConfigRet:
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(CR_FAILURE);
        else
            return R{};
    case Fails::HResult:
        if constexpr (std::is_integral_v<R>)
            return static_cast<R>(HRESULT_FROM_WIN32(dwError));
        else
            return R{};
    default:
        SetLastError(dwError);
        return R{};
    }
}

template <typename C, typename F> F EntryType(F C::*);

template <auto Member, typename Fn> struct Hook;

template <auto Member, typename R, typename... A> struct Hook<Member, R(WINAPI*)(A...)> {
    static inline R(WINAPI* inner)(A...) = nullptr;
    static inline const char* name = "";
    static inline Fails fails = Fails::Zero;
    static inline void (*before)(A...) = nullptr;   // closes count whether or not they succeed
    static inline void (*after)(R, A...) = nullptr; // opens count when they succeed

    static R WINAPI Call(A... args) {
        if (before != nullptr) {
            DWORD dwLast = GetLastError();
            before(args...);
            SetLastError(dwLast);
        }
        DWORD dwError = 0;
        if (g_pFaults->Enter(name, fails != Fails::Never, &dwError))
            return Failure<R>(fails, dwError);
        R result = inner(args...);
        if (after != nullptr) {
            DWORD dwLast = GetLastError();
            after(result, args...);
            SetLastError(dwLast);
        }
        return result;
    }
};

template <auto Member, typename... A> struct Hook<Member, void(WINAPI*)(A...)> {
    static inline void(WINAPI* inner)(A...) = nullptr;
    static inline const char* name = "";
    static inline Fails fails = Fails::Never;
    static inline void (*before)(A...) = nullptr;

    static void WINAPI Call(A... args) {
        if (before != nullptr) {
            DWORD dwLast = GetLastError();
            before(args...);
            SetLastError(dwLast);
        }
        DWORD dwError = 0;
        g_pFaults->Enter(name, false, &dwError);
        inner(args...);
    }
};

template <auto Member> using HookOf = Hook<Member, decltype(EntryType(Member))>;

template <auto Member> void Wrap(const char* pszName, Fails fails) {
    using H = HookOf<Member>;
    H::inner = g_Platform.*Member;
    H::name = pszName;
    H::fails = fails;
    g_Platform.*Member = &H::Call;
}

template <auto Member, typename After> void WrapOpen(const char* pszName, Fails fails, After after) {
    Wrap<Member>(pszName, fails);
    HookOf<Member>::after = after;
}

template <auto Member, typename Before> void WrapClose(const char* pszName, Fails fails, Before before) {
    Wrap<Member>(pszName, fails);
    HookOf<Member>::before = before;
}

template <typename... T> auto LastOf(T... values) {
    return std::get<sizeof...(T) - 1>(std::tuple<T...>(values...));
}

void Held(HeldKind kind, const void* value) {
    g_pFaults->Open(kind, value);
}

} // namespace

const char* HeldKindName(HeldKind kind) {
    switch (kind) {
    case HeldKind::ScHandle:
        return "service control manager handles";
    case HeldKind::RegistryKey:
        return "registry keys";
    case HeldKind::File:
        return "files";
    case HeldKind::Thread:
        return "threads";
    case HeldKind::Process:
        return "processes";
    case HeldKind::Token:
        return "tokens";
    case HeldKind::DeviceInfoList:
        return "device information lists";
    case HeldKind::Environment:
        return "environment blocks";
    case HeldKind::Event:
        return "events";
    case HeldKind::Mutex:
        return "mutexes";
    case HeldKind::Sockets:
        return "Windows Sockets start-ups";
    case HeldKind::SessionList:
        return "session lists";
    }
    return "?";
}

FaultInjector::FaultInjector() {
    g_pFaults = this;
}

FaultInjector::~FaultInjector() {
    if (g_pFaults == this)
        g_pFaults = nullptr;
}

void FaultInjector::Install() {
    using P = PlatformTable;
    const Fails Z = Fails::Zero;

    Wrap<&P::GetModuleHandleW>("GetModuleHandleW", Z);
    Wrap<&P::GetCommandLineW>("GetCommandLineW", Z);
    Wrap<&P::GetModuleFileNameW>("GetModuleFileNameW", Z);
    Wrap<&P::GetStdHandle>("GetStdHandle", Fails::InvalidHandle);
    Wrap<&P::HeapSetInformation>("HeapSetInformation", Z);
    Wrap<&P::SetDllDirectoryW>("SetDllDirectoryW", Z);
    Wrap<&P::GetProcAddress>("GetProcAddress", Z);
    Wrap<&P::GetSystemDirectoryW>("GetSystemDirectoryW", Z);
    Wrap<&P::GetVersionExW>("GetVersionExW", Z);
    Wrap<&P::GetNativeSystemInfo>("GetNativeSystemInfo", Fails::Never);

    WrapOpen<&P::CreateEventW>("CreateEventW", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Event, h);
    });
    Wrap<&P::SetEvent>("SetEvent", Z);
    Wrap<&P::ResetEvent>("ResetEvent", Z);
    Wrap<&P::WaitForSingleObject>("WaitForSingleObject", Fails::WaitFailed);
    Wrap<&P::Sleep>("Sleep", Fails::Never);
    WrapOpen<&P::CreateThread>("CreateThread", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Thread, h);
    });
    WrapClose<&P::CloseHandle>("CloseHandle", Z, [](HANDLE h) { g_pFaults->Close(kKernelFamily, h); });
    Wrap<&P::TerminateProcess>("TerminateProcess", Z);
    auto processOpened = [](BOOL bOk, auto... args) {
        if (!bOk)
            return;
        PROCESS_INFORMATION* pInfo = LastOf(args...);
        Held(HeldKind::Process, pInfo->hProcess);
        Held(HeldKind::Thread, pInfo->hThread);
    };
    WrapOpen<&P::CreateProcessW>("CreateProcessW", Z, processOpened);
    WrapOpen<&P::CreateFileW>("CreateFileW", Fails::InvalidHandle, [](HANDLE h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::File, h);
    });
    Wrap<&P::DeviceIoControl>("DeviceIoControl", Z);
    Wrap<&P::AcquireSRWLockExclusive>("AcquireSRWLockExclusive", Fails::Never);
    Wrap<&P::ReleaseSRWLockExclusive>("ReleaseSRWLockExclusive", Fails::Never);

    auto serviceOpened = [](SC_HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::ScHandle, h);
    };
    WrapOpen<&P::OpenSCManagerW>("OpenSCManagerW", Z, serviceOpened);
    WrapOpen<&P::OpenServiceW>("OpenServiceW", Z, serviceOpened);
    WrapOpen<&P::CreateServiceW>("CreateServiceW", Z, serviceOpened);
    Wrap<&P::ChangeServiceConfig2W>("ChangeServiceConfig2W", Z);
    Wrap<&P::StartServiceW>("StartServiceW", Z);
    Wrap<&P::ControlService>("ControlService", Z);
    Wrap<&P::DeleteService>("DeleteService", Z);
    WrapClose<&P::CloseServiceHandle>("CloseServiceHandle", Z,
                                      [](SC_HANDLE h) { g_pFaults->Close(kServiceFamily, h); });
    Wrap<&P::StartServiceCtrlDispatcherW>("StartServiceCtrlDispatcherW", Z);
    Wrap<&P::RegisterServiceCtrlHandlerExW>("RegisterServiceCtrlHandlerExW", Z);
    Wrap<&P::SetServiceStatus>("SetServiceStatus", Z);

    WrapOpen<&P::RegOpenKeyExW>("RegOpenKeyExW", Fails::StatusCode,
                                [](LSTATUS status, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY phKey) {
                                    if (status == ERROR_SUCCESS)
                                        Held(HeldKind::RegistryKey, *phKey);
                                });
    Wrap<&P::RegQueryValueExW>("RegQueryValueExW", Fails::StatusCode);
    Wrap<&P::RegDeleteValueW>("RegDeleteValueW", Fails::StatusCode);
    WrapClose<&P::RegCloseKey>("RegCloseKey", Fails::StatusCode,
                               [](HKEY h) { g_pFaults->Close(kRegistryFamily, h); });

    Wrap<&P::SHGetFolderPathW>("SHGetFolderPathW", Fails::HResult);
    Wrap<&P::ConvertStringSecurityDescriptorToSecurityDescriptorW>(
        "ConvertStringSecurityDescriptorToSecurityDescriptorW", Z);
    Wrap<&P::LocalFree>("LocalFree", Fails::Never); // frees what it is given; nothing to fail
    Wrap<&P::CreateDirectoryW>("CreateDirectoryW", Z);
    Wrap<&P::GetFileAttributesW>("GetFileAttributesW", Fails::AllOnes);
    Wrap<&P::GetFileInformationByHandle>("GetFileInformationByHandle", Z);
    Wrap<&P::GetSecurityInfo>("GetSecurityInfo", Fails::StatusCode);
    WrapOpen<&P::OpenProcessToken>("OpenProcessToken", Z, [](BOOL bOk, HANDLE, DWORD, PHANDLE phToken) {
        if (bOk)
            Held(HeldKind::Token, *phToken);
    });
    Wrap<&P::GetTokenInformation>("GetTokenInformation", Z);
    WrapOpen<&P::CreateMutexW>("CreateMutexW", Z, [](HANDLE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Mutex, h);
    });
    Wrap<&P::WaitForSingleObjectEx>("WaitForSingleObjectEx", Fails::WaitFailed);
    Wrap<&P::ReleaseMutex>("ReleaseMutex", Z);
    Wrap<&P::GetTickCount64>("GetTickCount64", Fails::Never);
    Wrap<&P::DeleteFileW>("DeleteFileW", Z);
    Wrap<&P::GetFileSizeEx>("GetFileSizeEx", Z);
    Wrap<&P::WriteFile>("WriteFile", Z);
    Wrap<&P::ReadFile>("ReadFile", Z);
    Wrap<&P::SetFilePointerEx>("SetFilePointerEx", Z);
    Wrap<&P::SetEndOfFile>("SetEndOfFile", Z);

    Wrap<&P::RegisterDeviceNotificationW>("RegisterDeviceNotificationW", Z);
    WrapOpen<&P::SetupDiGetClassDevsW>("SetupDiGetClassDevsW", Fails::InvalidHandle, [](HDEVINFO h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::DeviceInfoList, h);
    });
    Wrap<&P::SetupDiEnumDeviceInterfaces>("SetupDiEnumDeviceInterfaces", Z);
    Wrap<&P::SetupDiGetDeviceInterfaceDetailW>("SetupDiGetDeviceInterfaceDetailW", Z);
    Wrap<&P::SetupDiEnumDeviceInfo>("SetupDiEnumDeviceInfo", Z);
    Wrap<&P::SetupDiGetDeviceInstanceIdW>("SetupDiGetDeviceInstanceIdW", Z);
    WrapClose<&P::SetupDiDestroyDeviceInfoList>("SetupDiDestroyDeviceInfoList", Z,
                                                [](HDEVINFO h) { g_pFaults->Close(kDeviceInfoFamily, h); });
    Wrap<&P::CM_Get_Device_IDW>("CM_Get_Device_IDW", Fails::ConfigRet);
    Wrap<&P::CM_Get_Parent>("CM_Get_Parent", Fails::ConfigRet);

    WrapOpen<&P::WTSEnumerateSessionsW>(
        "WTSEnumerateSessionsW", Z, [](BOOL bOk, HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW* ppInfo, DWORD*) {
            if (bOk && *ppInfo != nullptr)
                Held(HeldKind::SessionList, *ppInfo);
        });
    WrapClose<&P::WTSFreeMemory>("WTSFreeMemory", Fails::Never,
                                 [](PVOID p) { g_pFaults->Close(kSessionListFamily, p); });
    Wrap<&P::WTSGetActiveConsoleSessionId>("WTSGetActiveConsoleSessionId", Fails::Never);
    WrapOpen<&P::WTSQueryUserToken>("WTSQueryUserToken", Z, [](BOOL bOk, ULONG, PHANDLE phToken) {
        if (bOk)
            Held(HeldKind::Token, *phToken);
    });
    WrapOpen<&P::DuplicateTokenEx>("DuplicateTokenEx", Z, [](BOOL bOk, auto... args) {
        if (bOk)
            Held(HeldKind::Token, *LastOf(args...));
    });
    WrapOpen<&P::CreateEnvironmentBlock>("CreateEnvironmentBlock", Z,
                                         [](BOOL bOk, LPVOID* ppEnvironment, auto...) {
                                             if (bOk)
                                                 Held(HeldKind::Environment, *ppEnvironment);
                                         });
    WrapClose<&P::DestroyEnvironmentBlock>("DestroyEnvironmentBlock", Z,
                                           [](LPVOID p) { g_pFaults->Close(kEnvironmentFamily, p); });
    WrapOpen<&P::CreateProcessAsUserW>("CreateProcessAsUserW", Z, processOpened);

    WrapOpen<&P::WSAStartup>("WSAStartup", Fails::StatusCode, [](int iResult, auto...) {
        if (iResult == 0)
            Held(HeldKind::Sockets, nullptr);
    });
    WrapClose<&P::WSACleanup>("WSACleanup", Fails::SocketError,
                              []() { g_pFaults->Close(kSocketsFamily, nullptr); });
    Wrap<&P::gethostbyname>("gethostbyname", Z);
}

void FaultInjector::Arm(const CallSite& site, DWORD dwError) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_armed.push_back({site, dwError, false});
}

void FaultInjector::SetPhase(const std::string& phase) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_phase = phase;
}

void FaultInjector::PassThrough(const std::vector<std::string>& functions) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_passThrough.insert(functions.begin(), functions.end());
}

bool FaultInjector::Enter(const char* pszFunction, bool bFailable, DWORD* pdwError) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_passThrough.count(pszFunction))
        return false;
    int n = ++m_counts[pszFunction];
    m_sites.push_back({pszFunction, n, m_phase, bFailable});
    for (Armed& armed : m_armed) {
        if (bFailable && !armed.bFired && armed.site.function == pszFunction && armed.site.occurrence == n) {
            armed.bFired = true;
            *pdwError = armed.dwError;
            return true;
        }
    }
    return false;
}

void FaultInjector::Open(HeldKind kind, const void* value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_opened[kind];
    m_open.insert({{FamilyOf(kind), value}, kind});
}

void FaultInjector::Close(int family, const void* value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto at = m_open.find({family, value});
    if (at == m_open.end()) {
        char sz[64];
        snprintf(sz, sizeof(sz), "family %d, value %p", family, value);
        m_badCloses.push_back(sz);
        return;
    }
    ++m_closed[at->second];
    m_open.erase(at);
}

std::vector<CallSite> FaultInjector::Sites() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sites;
}

bool FaultInjector::Fired() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return !m_armed.empty() &&
           std::all_of(m_armed.begin(), m_armed.end(), [](const Armed& a) { return a.bFired; });
}

std::map<HeldKind, int> FaultInjector::Opened() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_opened;
}

std::map<HeldKind, int> FaultInjector::Closed() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_closed;
}

std::vector<std::pair<HeldKind, const void*>> FaultInjector::StillOpen() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<std::pair<HeldKind, const void*>> open;
    for (const auto& entry : m_open)
        open.push_back({entry.second, entry.first.second});
    return open;
}

std::vector<std::string> FaultInjector::BadCloses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_badCloses;
}
