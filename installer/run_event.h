#pragma once
// The run's one entry in the Application event log, source "Halvoren": the switch, the driver folder,
// each package's and device's result and whether Windows must restart. Administrators and monitoring
// tools read it where nobody sees the console (the setup package runs the program).
#include <windows.h>
#include <cstddef>
#include <string>
#include "halvoren_events.h" // the message IDs, made by windmc from halvoren_events.mc

constexpr wchar_t kEventSource[] = L"Halvoren";

// Each message of the table, with the event type it is reported as and the number of inserts its text
// uses (%1 .. %n); a report passes exactly that many.
struct EVENT_MESSAGE {
    DWORD dwId;
    WORD wType;
    WORD nInserts;
};
inline constexpr EVENT_MESSAGE kEventMessages[] = {
    {HALVOREN_RUN_DONE, EVENTLOG_INFORMATION_TYPE, 3},
    {HALVOREN_RUN_DONE_RESTART, EVENTLOG_WARNING_TYPE, 3},
    {HALVOREN_RUN_FAILED, EVENTLOG_ERROR_TYPE, 5},
    {HALVOREN_WRONG_INI, EVENTLOG_ERROR_TYPE, 2},
    {HALVOREN_UNKNOWN_SWITCH, EVENTLOG_ERROR_TYPE, 2},
    {HALVOREN_STATUS_IN_PLACE, EVENTLOG_INFORMATION_TYPE, 1},
    {HALVOREN_STATUS_NOT_IN_PLACE, EVENTLOG_WARNING_TYPE, 1},
};

constexpr const EVENT_MESSAGE* FindEventMessage(DWORD dwId) {
    for (const EVENT_MESSAGE& m : kEventMessages) {
        if (m.dwId == dwId)
            return &m;
    }
    return nullptr;
}

// A step's result is shown as one line of the event; beyond this many characters the list is cut, so
// that the event stays within what the event log takes.
constexpr size_t kEventResultChars = 16000;

// Starts a run's record: nothing noted yet, no event reported.
void EventRunBegin(const std::wstring& csSwitch, const std::wstring& csDriverFolder);
// One package or device step: what it acted on ("Package C:\...\x.inf", "Device usb\vid_..."), what
// it did, and its result code with the system's text. A failed step makes the run's event an error.
void EventNoteStep(const std::wstring& csSubject, const std::wstring& csStep, DWORD dwCode, bool bFailed);

// How the run ended; reported as the run's one event.
enum class RUN_END { Done, WrongIni, UnknownSwitch, StatusInPlace, StatusNotInPlace };
void EventReportRun(RUN_END eEnd);

// Reports one message with its inserts through the platform table; false when the event source
// can't be opened or the report fails. The number of inserts is checked against the table.
bool ReportRunEvent(DWORD dwId, const wchar_t* const* apszInserts, size_t nInserts);
template <DWORD Id, size_t N> bool ReportRunEvent(const wchar_t* const (&apszInserts)[N]) {
    static_assert(FindEventMessage(Id) != nullptr, "a message of the table");
    static_assert(FindEventMessage(Id)->nInserts == N, "as many inserts as the message uses");
    return ReportRunEvent(Id, apszInserts, N);
}
