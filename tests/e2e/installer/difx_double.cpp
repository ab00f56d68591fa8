// A stand-in for the driver-store library: it records its loading and each call in difx_calls.txt beside
// itself, reports one event through the registered log callback, and succeeds.
#include <windows.h>
#include <string>
#include "difx_api.h"

namespace {
// DIFXAPISetLogCallbackW sets this, and both package exports read it. Setting null stops event
// reporting.
DIFXAPILOGCALLBACK_W g_callback = nullptr;
// The DLL's own module handle, saved at attach so Record can find the folder the DLL was loaded
// from.
HMODULE g_self = nullptr;

// Appends one line to difx_calls.txt beside the DLL. OPEN_ALWAYS plus seeking to the end means
// lines from every load in every process accumulate in one file. If the file cannot be opened, the
// line is dropped.
void Record(const std::wstring& line) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_self, path, MAX_PATH);
    std::wstring file = path;
    file = file.substr(0, file.find_last_of(L'\\')) + L"\\difx_calls.txt";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(h, 0, nullptr, FILE_END);
    const std::wstring text = line + L"\r\n";
    // A line whose UTF-8 form exceeds 2048 bytes makes the conversion return 0, so nothing is
    // written for it.
    char bytes[2048] = {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes,
                                      sizeof(bytes), nullptr, nullptr);
    DWORD written = 0;
    WriteFile(h, bytes, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(h);
}

// Lowercase hex with at least two digits: 5 gives "0x05" and 300 gives "0x12c".
std::wstring Hex(DWORD v) {
    wchar_t sz[16] = {};
    _snwprintf_s(sz, _countof(sz), _TRUNCATE, L"0x%02x", v);
    return sz;
}
} // namespace

extern "C" {

// A Loaded line on each attach lets a test count how many times the library was loaded.
BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = hInstance;
        Record(L"Loaded");
    }
    return TRUE;
}

__declspec(dllexport) VOID WINAPI DIFXAPISetLogCallbackW(DIFXAPILOGCALLBACK_W cb, PVOID) {
    g_callback = cb;
    Record(cb != nullptr ? L"SetLog set" : L"SetLog null");
}

// The call records the flags and INF path, reports one event with code 0 if a callback is set, and
// returns success without touching any driver store.
__declspec(dllexport) DWORD WINAPI DriverPackagePreinstallW(PCWSTR inf, DWORD flags) {
    Record(L"Preinstall " + Hex(flags) + L" " + inf);
    if (g_callback != nullptr)
        g_callback(DIFXAPI_INFO, 0, (std::wstring(L"double preinstalled ") + inf).c_str(), nullptr);
    return ERROR_SUCCESS;
}

// reboot may be null. When it is given, it is cleared so the caller sees no restart needed.
__declspec(dllexport) DWORD WINAPI
    DriverPackageUninstallW(PCWSTR inf, DWORD flags, PCINSTALLERINFO_W, BOOL* reboot) {
    Record(L"Uninstall " + Hex(flags) + L" " + inf);
    if (reboot != nullptr)
        *reboot = FALSE;
    if (g_callback != nullptr)
        g_callback(DIFXAPI_INFO, 0, (std::wstring(L"double uninstalled ") + inf).c_str(), nullptr);
    return ERROR_SUCCESS;
}
}
