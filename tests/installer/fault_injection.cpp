/*
 * Wraps every entry of the installer's platform table with the shared fault layer, so that any
 * call can be made to fail and every handle can be checked for closing. Install() wraps whatever
 * the table holds when it runs, so a test's own entries must be in place first. Opening calls go
 * through WrapOpen, whose hooks register what they got with Held. Closing calls go through
 * WrapClose, whose hooks report it with Released. Calls that serve several ends go through
 * WrapByPurpose or a hook's `purpose`, which adds a suffix to the call-site name. GetProcAddress
 * becomes LookUp, which wraps the three driver-store exports as they are looked up. g_storeNames
 * carries store names from CertOpenStore to later calls on the same handle.
 */
#include "fault_injection.h"

#include "console_log.h"

#include <map>
#include <string>

using namespace faults;

namespace {

using P = PLATFORM;

// The driver-store library's entries come from GetProcAddress: the program gets the wrapper instead,
// with the library's function inside it.
template <auto Member> FARPROC WrapLookedUp(FARPROC pFound, const char* pszName, Fails fails) {
    using H = HookOf<Member>;
    // A missing export stays nullptr, and the hook's state is left as it was.
    if (pFound == nullptr)
        return nullptr;
    // The hook's state is static and shared by every lookup of this member, so a later lookup
    // replaces the inner function. The cast goes through void* from FARPROC to the member's own
    // pointer type.
    H::inner = reinterpret_cast<decltype(H::inner)>(reinterpret_cast<void*>(pFound));
    H::name = pszName;
    H::fails = fails;
    // The program stores the hook's Call as the library entry, so each of its calls passes the
    // fault layer before reaching the library.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&H::Call));
}

// Holds the GetProcAddress that was in the table before Install() replaced it; LookUp calls
// through it.
decltype(P::GetProcAddress) g_pRealGetProcAddress = nullptr;

FARPROC WINAPI LookUp(HMODULE hModule, LPCSTR pszName) {
    // An ordinal is no text; the program only looks up names.
    const std::string csName = IS_INTRESOURCE(pszName) ? std::string("#") : std::string(pszName);
    DWORD dwError = 0;
    // When Enter reports this lookup as armed, the lookup fails like a missing export, returning
    // nullptr with the injected error as the last error.
    if (g_pFaults->Enter("GetProcAddress(" + csName + ")", true, &dwError)) {
        SetLastError(dwError);
        return nullptr;
    }
    // The real lookup is made only when no fault was injected.
    FARPROC pFound = g_pRealGetProcAddress(hModule, pszName);
    if (csName == "DIFXAPISetLogCallbackW")
        return WrapLookedUp<&P::DIFXAPISetLogCallbackW>(pFound, "DIFXAPISetLogCallbackW", Fails::Never);
    if (csName == "DriverPackagePreinstallW")
        return WrapLookedUp<&P::DriverPackagePreinstallW>(pFound, "DriverPackagePreinstallW",
                                                          Fails::StatusCode);
    if (csName == "DriverPackageUninstallW")
        return WrapLookedUp<&P::DriverPackageUninstallW>(pFound, "DriverPackageUninstallW",
                                                         Fails::StatusCode);
    // Every other export is returned unwrapped.
    return pFound;
}

// What a file lookup is for: the file's name ("(DIFxAPI.dll)", "(modemtest.cer)").
std::string FileNamePurpose(LPCWSTR pszPath) {
    // A null path is taken as empty.
    const std::wstring path = pszPath != nullptr ? pszPath : L"";
    // With no separator, npos + 1 wraps to 0 and the whole string is kept. For example,
    // "C:\\App\\DIFxAPI.dll" gives "DIFxAPI.dll".
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    return "(" + std::string(name.begin(), name.end()) + ")";
}

// The system store each open store handle stands for, so that its calls are named by the store.
std::map<HCERTSTORE, std::string> g_storeNames;

std::string StorePurpose(HCERTSTORE hStore) {
    auto at = g_storeNames.find(hStore);
    // A handle not recorded by the CertOpenStore hook gets no suffix, so its calls keep the plain
    // function name.
    return at != g_storeNames.end() ? "(" + at->second + ")" : std::string();
}

bool IsCertificate(DWORD dwContentType) {
    // Only certificate content counts; other content CryptQueryObject returns is not tracked.
    return dwContentType == CERT_QUERY_CONTENT_CERT || dwContentType == CERT_QUERY_CONTENT_SERIALIZED_CERT;
}

} // namespace

void FaultInjector::Install() {
    PLATFORM& t = g_Platform;
    const Fails Z = Fails::Zero;

    Wrap<&P::GetModuleHandleW>(t, "GetModuleHandleW", Z);
    Wrap<&P::GetCommandLineW>(t, "GetCommandLineW", Z);
    Wrap<&P::GetModuleFileNameW>(t, "GetModuleFileNameW", Z);
    Wrap<&P::GetConsoleMode>(t, "GetConsoleMode", Z);
    // Each message sets its colour, then puts back the one found at start-up.
    WrapByPurpose<&P::SetConsoleTextAttribute>(t, "SetConsoleTextAttribute", Z, [](HANDLE, WORD wAttributes) {
        // Requesting the start-up attribute is named "(restore)"; any other colour is named
        // "(colour)".
        return std::string(wAttributes == g_wConsoleAttr ? "(restore)" : "(colour)");
    });
    Wrap<&P::WriteConsoleW>(t, "WriteConsoleW", Z);

    WrapOpen<&P::RegOpenKeyExW>(t, "RegOpenKeyExW", Fails::StatusCode,
                                [](LSTATUS status, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY phKey) {
                                    // Only a successful open registers *phKey, since a failed one
                                    // gives no key to close.
                                    if (status == ERROR_SUCCESS)
                                        Held(HeldKind::RegistryKey, *phKey);
                                });
    Wrap<&P::RegQueryValueExW>(t, "RegQueryValueExW", Fails::StatusCode);
    WrapClose<&P::RegCloseKey>(t, "RegCloseKey", Fails::StatusCode,
                               [](HKEY h) { Released(Family::Registry, h); });
    // Files opened for writing (the log) and for reading (INF files) are call sites of their own.
    WrapOpen<&P::CreateFileW>(t, "CreateFileW", Fails::InvalidHandle, [](HANDLE h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::File, h);
    });
    // Set apart from WrapOpen: an access mask without GENERIC_WRITE gives "CreateFileW(read)", and
    // one with it keeps the plain name.
    HookOf<& P::CreateFileW>::purpose = [](LPCWSTR, DWORD dwAccess, auto...) {
        return std::string((dwAccess & GENERIC_WRITE) ? "" : "(read)");
    };
    Wrap<&P::ReadFile>(t, "ReadFile", Z);
    Wrap<&P::GetFileType>(t, "GetFileType", Z); // FILE_TYPE_UNKNOWN (0) with the error
    // FindFirstFileW signals failure with INVALID_HANDLE_VALUE, not null.
    WrapOpen<&P::FindFirstFileW>(t, "FindFirstFileW", Fails::InvalidHandle, [](HANDLE h, auto...) {
        if (h != INVALID_HANDLE_VALUE)
            Held(HeldKind::FileSearch, h);
    });
    Wrap<&P::FindNextFileW>(t, "FindNextFileW", Z);
    WrapClose<&P::FindClose>(t, "FindClose", Z, [](HANDLE h) { Released(Family::FileSearch, h); });
    Wrap<&P::GetSystemWindowsDirectoryW>(t, "GetSystemWindowsDirectoryW", Z);
    WrapClose<&P::CloseHandle>(t, "CloseHandle", Z, [](HANDLE h) { Released(Family::Kernel, h); });
    Wrap<&P::DeleteFileW>(t, "DeleteFileW", Z);
    WrapByPurpose<&P::SHGetSpecialFolderPathW>(
        t, "SHGetSpecialFolderPathW", Z, [](HWND, LPWSTR, int nFolder, BOOL) {
            // Any other folder is named by its CSIDL number, "(folder N)".
            return std::string(nFolder == CSIDL_PERSONAL  ? "(documents)"
                               : nFolder == CSIDL_WINDOWS ? "(windows)"
                                                          : "(folder " + std::to_string(nFolder) + ")");
        });
    // SHCreateDirectoryExW returns an error code, hence StatusCode.
    Wrap<&P::SHCreateDirectoryExW>(t, "SHCreateDirectoryExW", Fails::StatusCode);
    Wrap<&P::GetVersionExW>(t, "GetVersionExW", Z);

    // Each file looked for is a call site of its own, such as "GetFileAttributesW(modemtest.cer)";
    // AllOnes matches INVALID_FILE_ATTRIBUTES.
    WrapByPurpose<&P::GetFileAttributesW>(t, "GetFileAttributesW", Fails::AllOnes, FileNamePurpose);
    Wrap<&P::GetFullPathNameW>(t, "GetFullPathNameW", Z);
    // Only a loaded module is registered; FreeLibrary releases it under Family::Module.
    WrapOpen<&P::LoadLibraryExW>(t, "LoadLibraryExW", Z, [](HMODULE h, auto...) {
        if (h != nullptr)
            Held(HeldKind::Module, h);
    });
    // The real entry must be saved before LookUp replaces it; in the other order LookUp would call
    // itself.
    g_pRealGetProcAddress = g_Platform.GetProcAddress;
    g_Platform.GetProcAddress = LookUp;
    WrapClose<&P::FreeLibrary>(t, "FreeLibrary", Z, [](HMODULE h) { Released(Family::Module, h); });

    Wrap<&P::UpdateDriverForPlugAndPlayDevicesW>(t, "UpdateDriverForPlugAndPlayDevicesW", Z);
    // Filled only while the library is loaded: then they are already wrappers made by LookUp.
    Wrap<&P::DIFXAPISetLogCallbackW>(t, "DIFXAPISetLogCallbackW", Fails::Never);
    Wrap<&P::DriverPackagePreinstallW>(t, "DriverPackagePreinstallW", Fails::StatusCode);
    Wrap<&P::DriverPackageUninstallW>(t, "DriverPackageUninstallW", Fails::StatusCode);
    // The setup API's OEM INF copy and uninstall take the place of the driver-store library when
    // it is absent.
    Wrap<&P::SetupCopyOEMInfW>(t, "SetupCopyOEMInfW", Z);
    Wrap<&P::SetupUninstallOEMInfW>(t, "SetupUninstallOEMInfW", Z);

    WrapOpen<&P::SetupDiGetClassDevsW>(t, "SetupDiGetClassDevsW", Fails::InvalidHandle,
                                       [](HDEVINFO h, auto...) {
                                           // The device list fails with INVALID_HANDLE_VALUE and
                                           // is released by SetupDiDestroyDeviceInfoList.
                                           if (h != INVALID_HANDLE_VALUE)
                                               Held(HeldKind::DeviceInfoList, h);
                                       });
    Wrap<&P::SetupDiEnumDeviceInfo>(t, "SetupDiEnumDeviceInfo", Z);
    Wrap<&P::SetupDiGetDeviceRegistryPropertyW>(t, "SetupDiGetDeviceRegistryPropertyW", Z);
    Wrap<&P::SetupDiCallClassInstaller>(t, "SetupDiCallClassInstaller", Z);
    Wrap<&P::SetupDiGetDeviceInstanceIdW>(t, "SetupDiGetDeviceInstanceIdW", Z);
    // Returns its CONFIGRET code.
    Wrap<&P::CM_Get_DevNode_Status>(t, "CM_Get_DevNode_Status", Fails::StatusCode);
    Wrap<&P::SetupDiGetDeviceInstallParamsW>(t, "SetupDiGetDeviceInstallParamsW", Z);
    WrapClose<&P::SetupDiDestroyDeviceInfoList>(t, "SetupDiDestroyDeviceInfoList", Z,
                                                [](HDEVINFO h) { Released(Family::DeviceInfo, h); });

    WrapOpen<&P::CryptQueryObject>(
        t, "CryptQueryObject", Z,
        [](BOOL bOk, DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD* pdwContentType, DWORD*,
           HCERTSTORE*, HCRYPTMSG*, const void** ppvContext) {
            // A context is registered only when the call succeeded, returned certificate content
            // and filled the context pointer.
            if (bOk && pdwContentType != nullptr && IsCertificate(*pdwContentType) && ppvContext != nullptr &&
                *ppvContext != nullptr)
                Held(HeldKind::CertContext, *ppvContext);
        });
    // Cleared on each Install, so handle values from an earlier run can't name a new run's calls.
    g_storeNames.clear();
    WrapOpen<&P::CertOpenStore>(
        t, "CertOpenStore", Z, [](HCERTSTORE h, LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void* pvPara) {
            // A failed open leaves nothing to register or name.
            if (h == nullptr)
                return;
            Held(HeldKind::CertStore, h);
            // The name comes from pvPara read as a wide string; null gives an empty name.
            const std::wstring store = pvPara != nullptr ? static_cast<const wchar_t*>(pvPara) : L"";
            g_storeNames[h] = std::string(store.begin(), store.end());
        });
    // The program opens system stores by name: each store's calls are call sites of their own.
    HookOf<& P::CertOpenStore>::purpose = [](LPCSTR pszProvider, DWORD, HCRYPTPROV_LEGACY, DWORD,
                                             const void* pvPara) {
        // The provider is compared with the predefined constant as a pointer value;
        // CERT_STORE_PROV_SYSTEM_W with L"ROOT" gives "CertOpenStore(ROOT)".
        const bool bSystem = pszProvider == CERT_STORE_PROV_SYSTEM_W && pvPara != nullptr;
        const std::wstring store = bSystem ? static_cast<const wchar_t*>(pvPara) : L"";
        return bSystem ? "(" + std::string(store.begin(), store.end()) + ")" : std::string();
    };
    WrapByPurpose<&P::CertAddCertificateContextToStore>(
        t, "CertAddCertificateContextToStore", Z,
        [](HCERTSTORE hStore, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*) { return StorePurpose(hStore); });
    Wrap<&P::CertGetCertificateContextProperty>(t, "CertGetCertificateContextProperty", Z);
    WrapOpen<&P::CertFindCertificateInStore>(t, "CertFindCertificateInStore", Z,
                                             [](PCCERT_CONTEXT p, auto...) {
                                                 // Only a found context is registered; a null result
                                                 // ends the search.
                                                 if (p != nullptr)
                                                     Held(HeldKind::CertContext, p);
                                             });
    // Documented to free the context it is given even when it fails.
    WrapClose<&P::CertDeleteCertificateFromStore>(t, "CertDeleteCertificateFromStore", Z,
                                                  [](PCCERT_CONTEXT p) {
                                                      // A null context releases nothing.
                                                      if (p != nullptr)
                                                          Released(Family::CertContext, p);
                                                  });
    WrapClose<&P::CertCloseStore>(t, "CertCloseStore", Z,
                                  [](HCERTSTORE h, DWORD) { Released(Family::CertStore, h); });
    // The close is named by its store too, so closing ROOT and TrustedPublisher are separate call
    // sites.
    HookOf<& P::CertCloseStore>::purpose = [](HCERTSTORE h, DWORD) { return StorePurpose(h); };
    // Documented to return TRUE always.
    WrapClose<&P::CertFreeCertificateContext>(t, "CertFreeCertificateContext", Fails::Never,
                                              [](PCCERT_CONTEXT p) {
                                                  if (p != nullptr)
                                                      Released(Family::CertContext, p);
                                              });
    // CTL and CRL contexts are never registered, so their frees are wrapped without release
    // tracking.
    Wrap<&P::CertFreeCTLContext>(t, "CertFreeCTLContext", Fails::Never);
    Wrap<&P::CertFreeCRLContext>(t, "CertFreeCRLContext", Fails::Never);

    WrapOpen<&P::RegisterEventSourceW>(t, "RegisterEventSourceW", Z, [](HANDLE h, auto...) {
        // RegisterEventSourceW fails with null; DeregisterEventSource releases the handle under
        // Family::EventLog.
        if (h != nullptr)
            Held(HeldKind::EventSource, h);
    });
    Wrap<&P::ReportEventW>(t, "ReportEventW", Z);
    WrapClose<&P::DeregisterEventSource>(t, "DeregisterEventSource", Z,
                                         [](HANDLE h) { Released(Family::EventLog, h); });
}
