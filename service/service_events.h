#pragma once
// The service's entries in the Application event log, source "Senquill", written whatever SaveLog
// says: started and stopped, the modem's CD-ROM ejected, the browser opened, and every failure that
// someone looking after the machine must know of. The same error with the same inserts is reported
// at most once a minute. The source is registered by -install and removed by -uninstall.
#include <windows.h>
#include <cstddef>
#include "senquill_events.h" // the message IDs, made by windmc from senquill_events.mc

constexpr wchar_t kEventSourceName[] = L"Senquill";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Senquill";
constexpr DWORD kEventTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
constexpr ULONGLONG kRepeatedErrorGapMs = 60000;

// Each message of the table, with its event type and the number of inserts its text uses (%1 .. %n).
struct EVENT_MESSAGE {
    DWORD dwId;
    WORD wType;
    WORD nInserts;
};
inline constexpr EVENT_MESSAGE kEventMessages[] = {
    {SENQUILL_STARTED, EVENTLOG_INFORMATION_TYPE, 0},
    {SENQUILL_STOPPED, EVENTLOG_INFORMATION_TYPE, 0},
    {SENQUILL_CDROM_EJECTED, EVENTLOG_INFORMATION_TYPE, 3},
    {SENQUILL_BROWSER_OPENED, EVENTLOG_INFORMATION_TYPE, 2},
    {SENQUILL_EJECT_FAILED, EVENTLOG_ERROR_TYPE, 4},
    {SENQUILL_LAUNCH_FAILED, EVENTLOG_ERROR_TYPE, 4},
    {SENQUILL_NO_USER_SESSION, EVENTLOG_WARNING_TYPE, 2},
    {SENQUILL_LOG_FOLDER_REFUSED, EVENTLOG_WARNING_TYPE, 1},
    {SENQUILL_EVENTS_DROPPED, EVENTLOG_WARNING_TYPE, 2},
};

constexpr const EVENT_MESSAGE* FindEventMessage(DWORD dwId) {
    for (const EVENT_MESSAGE& m : kEventMessages) {
        if (m.dwId == dwId)
            return &m;
    }
    return nullptr;
}

// -install: the source's key with EventMessageFile (this program's path) and TypesSupported; a failure
// is logged. -uninstall: the key goes again.
void RegisterEventSourceKey(const wchar_t* pszModulePath);
void DeleteEventSourceKey();

// Reports one message through the platform table; a warning or error equal to one reported less than
// a minute ago is left out. False when nothing was reported.
bool ReportServiceEvent(DWORD dwId, const wchar_t* const* apszInserts, size_t nInserts);
template <DWORD Id, size_t N> bool ReportServiceEvent(const wchar_t* const (&apszInserts)[N]) {
    static_assert(FindEventMessage(Id) != nullptr, "a message of the table");
    static_assert(FindEventMessage(Id)->nInserts == N, "as many inserts as the message uses");
    return ReportServiceEvent(Id, apszInserts, N);
}
template <DWORD Id> bool ReportServiceEvent() {
    static_assert(FindEventMessage(Id) != nullptr && FindEventMessage(Id)->nInserts == 0,
                  "a message without inserts");
    return ReportServiceEvent(Id, nullptr, 0);
}

// The call sites' one-line reports.
void ReportEjectFailed(const wchar_t* pszInstanceId, const wchar_t* pszStep, DWORD dwError);
void ReportLaunchFailed(const wchar_t* pszStep, DWORD dwError);
void ReportNoUserSession(DWORD dwError);
void ReportBrowserOpened(DWORD dwSession);
void ReportLogFolderRefused(const wchar_t* pszFolder);
void ReportEventsDropped(DWORD nDropped, DWORD nCapacity);

// Forgets the errors reported so far (a new service run; tests).
void ResetRepeatedErrors();
