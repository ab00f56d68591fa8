/*
 * Writes the service's entries in the Application event log and keeps the event source's registry
 * key. ReportServiceEvent checks each ID and its insert count against the message table. For
 * warnings and errors, it also consults a map, shared under an SRW lock, from ID-plus-inserts to
 * the tick of the last report, so that a repeat inside kRepeatedErrorGapMs is dropped. Information
 * messages skip that check. The Report helpers turn numbers into decimal text, add the system's
 * error text, and hand a fixed-size insert array to the checked template.
 */
#include "service_events.h"
#include "modem_identity.h"
#include "platform.h"
#include "service_log.h"

#include <cwchar>
#include <iterator>
#include <map>
#include <string>

namespace {

// The empty wide literal in front makes the adjacent DEVICE_WEB_HOST literal join into one wide
// string.
constexpr wchar_t kWebHost[] = L"" DEVICE_WEB_HOST;
// The errors remembered for the once-a-minute rule; more distinct ones than this in a minute are
// not expected, and past it the oldest are forgotten first.
constexpr size_t kRememberedErrors = 64;

// The reports come from the dispatcher, the init thread and the device worker.
SRWLOCK g_RepeatLock = SRWLOCK_INIT;
std::map<std::wstring, ULONGLONG> g_LastReported; // by ID and inserts: when last reported

// The key is the decimal ID, then each insert after a newline, with a null insert taken as empty:
// ID 5 with inserts "a" and null gives "5\na\n".
std::wstring RepeatKey(DWORD dwId, const wchar_t* const* apszInserts, size_t nInserts) {
    std::wstring csKey = std::to_wstring(dwId);
    for (size_t i = 0; i < nInserts; ++i)
        csKey.append(1, L'\n').append(apszInserts[i] != nullptr ? apszInserts[i] : L"");
    return csKey;
}

// True when the same error was reported less than a minute ago; otherwise notes it as reported now.
bool ReportedWithinTheMinute(const std::wstring& csKey, ULONGLONG ullNow) {
    ::AcquireSRWLockExclusive(&g_RepeatLock);
    // Entries at least a minute old are dropped first, so a lookup only ever sees recent reports.
    // Reported at tick 10000, the entry is erased at 70000, since 60000 >= 60000, and the same
    // error goes out again.
    for (auto it = g_LastReported.begin(); it != g_LastReported.end();)
        it = ullNow - it->second >= kRepeatedErrorGapMs ? g_LastReported.erase(it) : std::next(it);
    bool bRepeated = g_LastReported.count(csKey) != 0;
    if (!bRepeated) {
        // At 64 entries, a linear search finds the smallest tick and evicts it, so the map never
        // grows past kRememberedErrors.
        if (g_LastReported.size() >= kRememberedErrors) {
            auto oldest = g_LastReported.begin();
            for (auto it = g_LastReported.begin(); it != g_LastReported.end(); ++it)
                oldest = it->second < oldest->second ? it : oldest;
            g_LastReported.erase(oldest);
        }
        // A repeat does not refresh the time, so an error that keeps recurring is still reported
        // once a minute rather than held back for good.
        g_LastReported[csKey] = ullNow;
    }
    ::ReleaseSRWLockExclusive(&g_RepeatLock);
    return bRepeated;
}

// The system's text of an error code, on one line; empty when it has none.
std::wstring ErrorText(DWORD dwError) {
    wchar_t szText[256] = {};
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                               0, szText, 255, nullptr);
    // FormatMessageW returns 0 when it has no text, so this gives an empty string.
    szText[n < 256 ? n : 255] = L'\0';
    std::wstring csText = szText;
    // Strips the line end and trailing blanks that the system's text ends with.
    while (!csText.empty() && (csText.back() == L'\n' || csText.back() == L'\r' || csText.back() == L' '))
        csText.pop_back();
    // Never returns empty: a code without system text yields the fixed phrase instead.
    return csText.empty() ? L"no text for it" : csText;
}

} // namespace

void RegisterEventSourceKey(const wchar_t* pszModulePath) {
    HKEY hKey = nullptr;
    LSTATUS status =
        g_Platform.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &hKey, nullptr);
    if (status == ERROR_SUCCESS) {
        // The size is in bytes and counts the terminating null: a 20-character path gives 42.
        const DWORD cbPath = static_cast<DWORD>((wcslen(pszModulePath) + 1) * sizeof(wchar_t));
        status = g_Platform.RegSetValueExW(hKey, L"EventMessageFile", 0, REG_EXPAND_SZ,
                                           reinterpret_cast<const BYTE*>(pszModulePath), cbPath);
        if (status == ERROR_SUCCESS)
            status = g_Platform.RegSetValueExW(hKey, L"TypesSupported", 0, REG_DWORD,
                                               reinterpret_cast<const BYTE*>(&kEventTypesSupported),
                                               sizeof(kEventTypesSupported));
        // The key is closed whenever it was opened. TypesSupported is written only after
        // EventMessageFile succeeds, and the first failing status is the one logged.
        g_Platform.RegCloseKey(hKey);
    }
    if (status != ERROR_SUCCESS)
        CMWriteLog(L"ERROR: Failed to register the event source for the error(%d).\r\n", status);
}

void DeleteEventSourceKey() {
    LSTATUS status = g_Platform.RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    // ERROR_FILE_NOT_FOUND means there was no key, so removing a source that was never registered
    // stays silent.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        CMWriteLog(L"ERROR: Failed to remove the event source for the error(%d).\r\n", status);
}

bool ReportServiceEvent(DWORD dwId, const wchar_t* const* apszInserts, size_t nInserts) {
    const EVENT_MESSAGE* pMessage = FindEventMessage(dwId);
    // An unknown ID or a wrong insert count returns false without touching the repeat map or the
    // log.
    if (pMessage == nullptr || pMessage->nInserts != nInserts)
        return false;
    // Every report takes the time, so that the reports take the same calls whatever their type.
    const ULONGLONG ullNow = g_Platform.GetTickCount64();
    // Because && short-circuits, information messages never reach the map. The repeat is noted
    // before the source is opened, so it counts for the minute even if registration below fails.
    if (pMessage->wType != EVENTLOG_INFORMATION_TYPE &&
        ReportedWithinTheMinute(RepeatKey(dwId, apszInserts, nInserts), ullNow))
        return false;
    HANDLE hSource = g_Platform.RegisterEventSourceW(nullptr, kEventSourceName);
    if (hSource == nullptr)
        return false;
    // The table's insert count is passed. The const_cast only matches ReportEventW's non-const
    // string array; there is no category, user SID or raw data.
    BOOL bReported = g_Platform.ReportEventW(hSource, pMessage->wType, 0, dwId, nullptr, pMessage->nInserts,
                                             0, const_cast<LPCWSTR*>(apszInserts), nullptr);
    g_Platform.DeregisterEventSource(hSource);
    return bReported != FALSE;
}

void ReportEjectFailed(const wchar_t* pszInstanceId, const wchar_t* pszStep, DWORD dwError) {
    // The code goes in as decimal text, beside the system's text for it, and the template checks
    // the insert count at compile time.
    const std::wstring csCode = std::to_wstring(dwError), csText = ErrorText(dwError);
    ReportServiceEvent<SENQUILL_EJECT_FAILED>({pszInstanceId, pszStep, csCode.c_str(), csText.c_str()});
}

void ReportLaunchFailed(const wchar_t* pszStep, DWORD dwError) {
    const std::wstring csCode = std::to_wstring(dwError), csText = ErrorText(dwError);
    // The web host is always the first insert of a launch failure.
    ReportServiceEvent<SENQUILL_LAUNCH_FAILED>({kWebHost, pszStep, csCode.c_str(), csText.c_str()});
}

void ReportNoUserSession(DWORD dwError) {
    const std::wstring csCode = std::to_wstring(dwError);
    // This message carries only the decimal code, with no system text.
    ReportServiceEvent<SENQUILL_NO_USER_SESSION>({kWebHost, csCode.c_str()});
}

void ReportBrowserOpened(DWORD dwSession) {
    const std::wstring csSession = std::to_wstring(dwSession);
    ReportServiceEvent<SENQUILL_BROWSER_OPENED>({kWebHost, csSession.c_str()});
}

void ReportLogFolderRefused(const wchar_t* pszFolder) {
    ReportServiceEvent<SENQUILL_LOG_FOLDER_REFUSED>({pszFolder});
}

void ReportEventsDropped(DWORD nDropped, DWORD nCapacity) {
    const std::wstring csDropped = std::to_wstring(nDropped), csCapacity = std::to_wstring(nCapacity);
    // Both counts are passed as decimal text, dropped before capacity.
    ReportServiceEvent<SENQUILL_EVENTS_DROPPED>({csDropped.c_str(), csCapacity.c_str()});
}

void ResetRepeatedErrors() {
    ::AcquireSRWLockExclusive(&g_RepeatLock);
    // Clearing under the same lock keeps this safe against reports running on other threads.
    g_LastReported.clear();
    ::ReleaseSRWLockExclusive(&g_RepeatLock);
}
