#include "fault_injection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

FaultInjector* g_pFaults = nullptr;

namespace {

// How a function reports failure.
enum class Fails {
    Zero,          // returns FALSE, null or 0 and sets the last error
    InvalidHandle, // returns INVALID_HANDLE_VALUE and sets the last error
    AllOnes,       // returns INVALID_FILE_ATTRIBUTES and sets the last error
    StatusCode,    // returns the error code itself (registry, shell folder creation, driver-store library)
    Never,         // has no failure (no result, or one that is always TRUE)
};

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
            const DWORD dwLast = GetLastError();
            before(args...);
            SetLastError(dwLast);
        }
        DWORD dwError = 0;
        if (g_pFaults->Enter(name, fails != Fails::Never, &dwError)) {
            // A close that reports failure has still let go of what it was given: the test process
            // must not keep a log file or library that the next run needs.
            if (before != nullptr)
                inner(args...);
            return Failure<R>(fails, dwError);
        }
        R result = inner(args...);
        if (after != nullptr) {
            const DWORD dwLast = GetLastError();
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

    static void WINAPI Call(A... args) {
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
    g_Platform.*Member = g_Platform.*Member != nullptr ? &H::Call : nullptr;
}

template <auto Member, typename After> void WrapOpen(const char* pszName, Fails fails, After after) {
    Wrap<Member>(pszName, fails);
    HookOf<Member>::after = after;
}

template <auto Member, typename Before> void WrapClose(const char* pszName, Fails fails, Before before) {
    Wrap<Member>(pszName, fails);
    HookOf<Member>::before = before;
}

// The driver-store library's entries come from GetProcAddress: the program gets the wrapper instead,
// with the library's function inside it.
template <auto Member> FARPROC WrapLookedUp(FARPROC pFound, const char* pszName, Fails fails) {
    using H = HookOf<Member>;
    if (pFound == nullptr)
        return nullptr;
    H::inner = reinterpret_cast<decltype(H::inner)>(reinterpret_cast<void*>(pFound));
    H::name = pszName;
    H::fails = fails;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&H::Call));
}

using P = PLATFORM;
decltype(P::GetProcAddress) g_pRealGetProcAddress = nullptr;

FARPROC WINAPI LookUp(HMODULE hModule, LPCSTR pszName) {
    // An ordinal is no text; the program only looks up names.
    const std::string csName = IS_INTRESOURCE(pszName) ? std::string("#") : std::string(pszName);
    DWORD dwError = 0;
    if (g_pFaults->Enter("GetProcAddress(" + csName + ")", true, &dwError)) {
        SetLastError(dwError);
        return nullptr;
    }
    FARPROC pFound = g_pRealGetProcAddress(hModule, pszName);
    if (csName == "DIFXAPISetLogCallbackW")
        return WrapLookedUp<&P::DIFXAPISetLogCallbackW>(pFound, "DIFXAPISetLogCallbackW", Fails::Never);
    if (csName == "DriverPackagePreinstallW")
        return WrapLookedUp<&P::DriverPackagePreinstallW>(pFound, "DriverPackagePreinstallW",
                                                          Fails::StatusCode);
    if (csName == "DriverPackageUninstallW")
        return WrapLookedUp<&P::DriverPackageUninstallW>(pFound, "DriverPackageUninstallW",
                                                         Fails::StatusCode);
    return pFound;
}

void Held(HeldKind kind, const void* value) {
    g_pFaults->Open(kind, value);
}

decltype(P::CreateFileW) g_pRealCreateFileW = nullptr;

HANDLE WINAPI OpenFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES pSa, DWORD dwHow,
                       DWORD dwFlags, HANDLE hTemplate) {
    DWORD dwError = 0;
    if (g_pFaults->Enter((dwAccess & GENERIC_WRITE) ? "CreateFileW" : "CreateFileW(read)", true, &dwError)) {
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = g_pRealCreateFileW(pszPath, dwAccess, dwShare, pSa, dwHow, dwFlags, hTemplate);
    if (h != INVALID_HANDLE_VALUE) {
        const DWORD dwLast = GetLastError();
        Held(HeldKind::File, h);
        SetLastError(dwLast);
    }
    return h;
}

bool IsCertificate(DWORD dwContentType) {
    return dwContentType == CERT_QUERY_CONTENT_CERT || dwContentType == CERT_QUERY_CONTENT_SERIALIZED_CERT;
}

} // namespace

const char* HeldKindName(HeldKind kind) {
    switch (kind) {
    case HeldKind::RegistryKey:
        return "registry keys";
    case HeldKind::File:
        return "files";
    case HeldKind::FileSearch:
        return "file searches";
    case HeldKind::DeviceInfoList:
        return "device information lists";
    case HeldKind::CertStore:
        return "certificate stores";
    case HeldKind::CertContext:
        return "certificate contexts";
    case HeldKind::Module:
        return "driver-store library loads";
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
    const Fails Z = Fails::Zero;

    Wrap<&P::GetModuleHandleW>("GetModuleHandleW", Z);
    Wrap<&P::GetCommandLineW>("GetCommandLineW", Z);
    Wrap<&P::GetModuleFileNameW>("GetModuleFileNameW", Z);
    Wrap<&P::GetConsoleMode>("GetConsoleMode", Z);
    Wrap<&P::SetConsoleTextAttribute>("SetConsoleTextAttribute", Z);
    Wrap<&P::WriteConsoleW>("WriteConsoleW", Z);

    WrapOpen<&P::RegOpenKeyExW>("RegOpenKeyExW", Fails::StatusCode,
                                [](LSTATUS status, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY phKey) {
                                    if (status == ERROR_SUCCESS)
                                        Held(HeldKind::RegistryKey, *phKey);
                                });
    Wrap<&P::RegQueryValueExW>("RegQueryValueExW", Fails::StatusCode);
    WrapClose<&P::RegCloseKey>("RegCloseKey", Fails::StatusCode,
                               [](HKEY h) { g_pFaults->Close(HeldKind::RegistryKey, h); });
    g_pRealCreateFileW = g_Platform.CreateFileW;
    g_Platform.CreateFileW = OpenFile;
    Wrap<&P::ReadFile>("ReadFile", Z);
    Wrap<&P::GetFileType>("GetFileType", Z); // FILE_TYPE_UNKNOWN (0) with the error
    WrapOpen<&P::FindFirstFileW>("FindFirstFileW", Fails::InvalidHandle, [](HANDLE h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::FileSearch, h);
    });
    Wrap<&P::FindNextFileW>("FindNextFileW", Z);
    WrapClose<&P::FindClose>("FindClose", Z, [](HANDLE h) { g_pFaults->Close(HeldKind::FileSearch, h); });
    Wrap<&P::GetSystemWindowsDirectoryW>("GetSystemWindowsDirectoryW", Z);
    WrapClose<&P::CloseHandle>("CloseHandle", Z, [](HANDLE h) { g_pFaults->Close(HeldKind::File, h); });
    Wrap<&P::DeleteFileW>("DeleteFileW", Z);
    Wrap<&P::SHGetSpecialFolderPathW>("SHGetSpecialFolderPathW", Z);
    Wrap<&P::SHCreateDirectoryExW>("SHCreateDirectoryExW", Fails::StatusCode);
    Wrap<&P::GetVersionExW>("GetVersionExW", Z);

    Wrap<&P::GetFileAttributesW>("GetFileAttributesW", Fails::AllOnes);
    Wrap<&P::GetFullPathNameW>("GetFullPathNameW", Z);
    WrapOpen<&P::LoadLibraryExW>("LoadLibraryExW", Z, [](HMODULE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Module, h);
    });
    g_pRealGetProcAddress = g_Platform.GetProcAddress;
    g_Platform.GetProcAddress = LookUp;
    WrapClose<&P::FreeLibrary>("FreeLibrary", Z, [](HMODULE h) { g_pFaults->Close(HeldKind::Module, h); });

    Wrap<&P::UpdateDriverForPlugAndPlayDevicesW>("UpdateDriverForPlugAndPlayDevicesW", Z);
    // Filled only while the library is loaded: then they are already wrappers made by LookUp.
    Wrap<&P::DIFXAPISetLogCallbackW>("DIFXAPISetLogCallbackW", Fails::Never);
    Wrap<&P::DriverPackagePreinstallW>("DriverPackagePreinstallW", Fails::StatusCode);
    Wrap<&P::DriverPackageUninstallW>("DriverPackageUninstallW", Fails::StatusCode);
    Wrap<&P::SetupCopyOEMInfW>("SetupCopyOEMInfW", Z);
    Wrap<&P::SetupUninstallOEMInfW>("SetupUninstallOEMInfW", Z);

    WrapOpen<&P::SetupDiGetClassDevsW>("SetupDiGetClassDevsW", Fails::InvalidHandle, [](HDEVINFO h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::DeviceInfoList, h);
    });
    Wrap<&P::SetupDiEnumDeviceInfo>("SetupDiEnumDeviceInfo", Z);
    Wrap<&P::SetupDiGetDeviceRegistryPropertyW>("SetupDiGetDeviceRegistryPropertyW", Z);
    Wrap<&P::SetupDiCallClassInstaller>("SetupDiCallClassInstaller", Z);
    Wrap<&P::SetupDiGetDeviceInstanceIdW>("SetupDiGetDeviceInstanceIdW", Z);
    // Returns its CONFIGRET code.
    Wrap<&P::CM_Get_DevNode_Status>("CM_Get_DevNode_Status", Fails::StatusCode);
    Wrap<&P::SetupDiGetDeviceInstallParamsW>("SetupDiGetDeviceInstallParamsW", Z);
    WrapClose<&P::SetupDiDestroyDeviceInfoList>(
        "SetupDiDestroyDeviceInfoList", Z, [](HDEVINFO h) { g_pFaults->Close(HeldKind::DeviceInfoList, h); });

    WrapOpen<&P::CryptQueryObject>(
        "CryptQueryObject", Z,
        [](BOOL bOk, DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD* pdwContentType, DWORD*,
           HCERTSTORE*, HCRYPTMSG*, const void** ppvContext) {
            if (bOk && pdwContentType != nullptr && IsCertificate(*pdwContentType) && ppvContext != nullptr &&
                *ppvContext != nullptr)
                Held(HeldKind::CertContext, *ppvContext);
        });
    WrapOpen<&P::CertOpenStore>("CertOpenStore", Z, [](HCERTSTORE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::CertStore, h);
    });
    Wrap<&P::CertAddCertificateContextToStore>("CertAddCertificateContextToStore", Z);
    Wrap<&P::CertGetCertificateContextProperty>("CertGetCertificateContextProperty", Z);
    WrapOpen<&P::CertFindCertificateInStore>("CertFindCertificateInStore", Z, [](PCCERT_CONTEXT p, auto...) {
        if (p != nullptr)
            Held(HeldKind::CertContext, p);
    });
    WrapClose<&P::CertCloseStore>("CertCloseStore", Z,
                                  [](HCERTSTORE h, DWORD) { g_pFaults->Close(HeldKind::CertStore, h); });
    // Documented to return TRUE always.
    WrapClose<&P::CertFreeCertificateContext>("CertFreeCertificateContext", Fails::Never,
                                              [](PCCERT_CONTEXT p) {
                                                  if (p != nullptr)
                                                      g_pFaults->Close(HeldKind::CertContext, p);
                                              });
}

void FaultInjector::Arm(const CallSite& site, DWORD dwError) {
    m_armed.push_back({site, dwError, false});
}

bool FaultInjector::Enter(const std::string& function, bool bFailable, DWORD* pdwError) {
    const int n = ++m_counts[function];
    m_sites.push_back({function, n, bFailable});
    for (Armed& armed : m_armed) {
        if (bFailable && !armed.bFired && armed.site.function == function && armed.site.occurrence == n) {
            armed.bFired = true;
            *pdwError = armed.dwError;
            return true;
        }
    }
    return false;
}

void FaultInjector::Open(HeldKind kind, const void* value) {
    ++m_opened[kind];
    m_open.insert({{kind, value}, 0});
}

void FaultInjector::Close(HeldKind kind, const void* value) {
    auto at = m_open.find({kind, value});
    if (at == m_open.end()) {
        char sz[96];
        snprintf(sz, sizeof(sz), "%s, value %p", HeldKindName(kind), value);
        m_badCloses.push_back(sz);
        return;
    }
    m_open.erase(at);
}

bool FaultInjector::Fired() const {
    return !m_armed.empty() &&
           std::all_of(m_armed.begin(), m_armed.end(), [](const Armed& a) { return a.bFired; });
}

std::vector<std::pair<HeldKind, const void*>> FaultInjector::StillOpen() const {
    std::vector<std::pair<HeldKind, const void*>> open;
    for (const auto& entry : m_open)
        open.push_back(entry.first);
    return open;
}
