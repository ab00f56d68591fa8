/*
 * Replaces the platform table's console and driver-store entries with recording fakes for tests.
 * RecordConsole() points the three console entries at functions that store each write in
 * g_recorded as "colour|text", using the colour last passed to the attribute entry.
 * FakeDriverStack's constructor makes itself `current` and installs four driver fakes; each fake
 * appends a CALL to that object's `calls`, and the preinstall and uninstall fakes replay `events`
 * through whatever callback SetLog stored. The destructor clears `current`, and the PlatformScope
 * member then puts the previous table back.
 */
#include "driver_test_support.h"

#include "console_log.h"

namespace testsupport {

namespace {
std::vector<std::wstring> g_recorded;
WORD g_wRecordColor = 0;
bool g_bSkipDefault = false;

BOOL WINAPI RecordMode(HANDLE, LPDWORD pdwMode) {
    *pdwMode = ENABLE_PROCESSED_OUTPUT;
    return TRUE;
}
BOOL WINAPI RecordColor(HANDLE, WORD wColor) {
    g_wRecordColor = wColor;
    return TRUE;
}
BOOL WINAPI RecordWrite(HANDLE, const VOID* pText, DWORD nChars, LPDWORD pnWritten, LPVOID) {
    std::wstring text(static_cast<const wchar_t*>(pText), nChars);
    // Drops one closing CRLF, so a write of "Done\r\n" in colour 12 is recorded as "12|Done".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0)
        text.resize(text.size() - 2);
    // With bSkipDefault, text whose last set colour equals the start-up attribute g_wConsoleAttr
    // is not recorded.
    if (!g_bSkipDefault || g_wRecordColor != g_wConsoleAttr)
        g_recorded.push_back(std::to_wstring(g_wRecordColor) + L"|" + text);
    *pnWritten = nChars;
    return TRUE;
}
} // namespace

std::vector<std::wstring>& RecordedConsole() {
    return g_recorded;
}

void RecordConsole(bool bSkipDefault) {
    // Each installation starts an empty record.
    g_recorded.clear();
    g_bSkipDefault = bSkipDefault;
    g_Platform.GetConsoleMode = RecordMode;
    g_Platform.SetConsoleTextAttribute = RecordColor;
    g_Platform.WriteConsoleW = RecordWrite;
}

FakeDriverStack* FakeDriverStack::current = nullptr;

namespace {
FakeDriverStack& Fake() {
    // Dereferences `current`, so the fakes may only be called while a FakeDriverStack exists.
    return *FakeDriverStack::current;
}

void Report() {
    // Event code 0 is reported as info and any other code as an error; events are dropped when no
    // callback is registered.
    for (const auto& e : Fake().events) {
        if (Fake().callback != nullptr)
            Fake().callback(e.first == 0 ? DIFXAPI_INFO : DIFXAPI_ERROR, e.first, e.second.c_str(), nullptr);
    }
}

VOID WINAPI FakeSetLog(DIFXAPILOGCALLBACK_W cb, PVOID) {
    Fake().callback = cb;
    Fake().calls.push_back({L"SetLog", cb != nullptr ? L"set" : L"null", 0, cb != nullptr});
}

DWORD WINAPI FakePreinstall(PCWSTR inf, DWORD flags) {
    Fake().calls.push_back({L"Preinstall", inf, flags, Fake().callback != nullptr});
    Report();
    return Fake().dwPreinstallResult;
}

DWORD WINAPI FakeUninstall(PCWSTR inf, DWORD flags, PCINSTALLERINFO_W info, BOOL* reboot) {
    Fake().calls.push_back({L"Uninstall", inf, flags, Fake().callback != nullptr});
    // A non-null installer info or a null reboot pointer records a marker call instead of writing
    // the reboot answer.
    if (info != nullptr || reboot == nullptr)
        Fake().calls.push_back({L"BadUninstallArguments", L"", 0, false});
    else
        *reboot = Fake().bUninstallReboot;
    Report();
    return Fake().dwUninstallResult;
}

BOOL WINAPI FakeUpdate(HWND, LPCWSTR hwid, LPCWSTR inf, DWORD flags, PBOOL reboot) {
    Fake().calls.push_back({L"Update", std::wstring(hwid) + L"|" + inf, flags, Fake().callback != nullptr});
    if (reboot != nullptr)
        *reboot = Fake().bUpdateReboot;
    // The chosen code is set before returning, so a caller that reads GetLastError after FALSE
    // sees it.
    SetLastError(Fake().dwUpdateLastError);
    return Fake().bUpdateOk;
}
} // namespace

FakeDriverStack::FakeDriverStack() {
    // A second live fixture would take over `current` from the first.
    current = this;
    g_Platform.DIFXAPISetLogCallbackW = FakeSetLog;
    g_Platform.DriverPackagePreinstallW = FakePreinstall;
    g_Platform.DriverPackageUninstallW = FakeUninstall;
    g_Platform.UpdateDriverForPlugAndPlayDevicesW = FakeUpdate;
}

FakeDriverStack::~FakeDriverStack() {
    current = nullptr;
}

} // namespace testsupport
