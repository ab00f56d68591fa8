/*
 * Gathers one run's results in a file-level record between EventRunBegin and EventReportRun, then
 * writes a single Application-log event. The message is chosen by how the run ended, then by
 * failed steps, then by the restart flag. Every report opens and closes its own event source.
 */
#include "run_event.h"
#include <cstdio>
#include <vector>
#include "error_text.h"
#include "platform.h"
#include "restart_notice.h"

namespace {
// nSteps and nFailed count every step, including those whose lines were cut from csSteps.
struct RUN_RECORD {
    std::wstring csSwitch;
    std::wstring csDriverFolder;
    std::wstring csSteps; // one line per step
    int nSteps = 0;
    int nFailed = 0;
    bool bCut = false;
};
RUN_RECORD g_Run;

// The open and close of the source stay here, so that every report closes what it opened.
struct EVENT_SOURCE {
    // Registered as each EVENT_SOURCE is built; h stays null when registration fails, and nothing
    // is deregistered then.
    HANDLE h = g_Platform.RegisterEventSourceW(nullptr, kEventSource);
    ~EVENT_SOURCE() {
        if (h != nullptr)
            g_Platform.DeregisterEventSource(h);
    }
    EVENT_SOURCE() = default;
    EVENT_SOURCE(const EVENT_SOURCE&) = delete;
    EVENT_SOURCE& operator=(const EVENT_SOURCE&) = delete;
};

std::wstring StepList() {
    if (g_Run.nSteps == 0)
        return L"No package or device step ran.";
    return g_Run.bCut ? g_Run.csSteps + L"(more steps are left out)" : g_Run.csSteps;
}
} // namespace

void EventRunBegin(const std::wstring& csSwitch, const std::wstring& csDriverFolder) {
    // Clears counts and bCut too, so a second run in the same process starts from nothing.
    g_Run = RUN_RECORD{};
    g_Run.csSwitch = csSwitch;
    g_Run.csDriverFolder = csDriverFolder;
}

void EventNoteStep(const std::wstring& csSubject, const std::wstring& csStep, DWORD dwCode, bool bFailed) {
    ++g_Run.nSteps;
    if (bFailed)
        ++g_Run.nFailed;
    wchar_t szCode[16] = {};
    // "0x" plus eight hex digits and the terminator need 11 of the 16 characters; for example 5
    // becomes "0x00000005".
    _snwprintf_s(szCode, _countof(szCode), _TRUNCATE, L"0x%08x", static_cast<unsigned>(dwCode));
    const std::wstring csLine = csSubject + L": " + csStep + (bFailed ? L" failed: " : L": ") +
                                ErrorText(dwCode) + L" (" + szCode + L")\r\n";
    // Once cut, the list stays cut even if a later, shorter line would fit, so no step is missing
    // from the middle; for example 15990 kept characters plus a 20-character line makes 16010,
    // which is over the limit.
    if (g_Run.bCut || g_Run.csSteps.size() + csLine.size() > kEventResultChars) {
        g_Run.bCut = true;
        return;
    }
    g_Run.csSteps += csLine;
}

bool ReportRunEvent(DWORD dwId, const wchar_t* const* apszInserts, size_t nInserts) {
    const EVENT_MESSAGE* pMessage = FindEventMessage(dwId);
    // The template overload checks this at compile time; this runtime check covers direct callers.
    if (pMessage == nullptr || pMessage->nInserts != nInserts)
        return false;
    EVENT_SOURCE source;
    if (source.h == nullptr)
        return false;
    return g_Platform.ReportEventW(source.h, pMessage->wType, 0, dwId, nullptr, pMessage->nInserts, 0,
                                   const_cast<LPCWSTR*>(apszInserts), nullptr) != FALSE;
}

void EventReportRun(RUN_END eEnd) {
    const wchar_t* pszSwitch = g_Run.csSwitch.c_str();
    const wchar_t* pszFolder = g_Run.csDriverFolder.c_str();
    // The ends other than Done report no step list and return here.
    switch (eEnd) {
    case RUN_END::WrongIni:
        ReportRunEvent<HALVOREN_WRONG_INI>({pszSwitch, pszFolder});
        return;
    case RUN_END::UnknownSwitch:
        ReportRunEvent<HALVOREN_UNKNOWN_SWITCH>({pszSwitch, pszFolder});
        return;
    case RUN_END::StatusInPlace:
        ReportRunEvent<HALVOREN_STATUS_IN_PLACE>({pszFolder});
        return;
    case RUN_END::StatusNotInPlace:
        ReportRunEvent<HALVOREN_STATUS_NOT_IN_PLACE>({pszFolder});
        return;
    case RUN_END::Done:
        break;
    }
    const std::wstring csSteps = StepList();
    // A failure outranks a needed restart; the restart then travels only as the "yes" or "no"
    // insert.
    if (g_Run.nFailed > 0) {
        const std::wstring csFailed = std::to_wstring(g_Run.nFailed);
        ReportRunEvent<HALVOREN_RUN_FAILED>(
            {pszSwitch, pszFolder, csFailed.c_str(), RestartNeeded() ? L"yes" : L"no", csSteps.c_str()});
    } else if (RestartNeeded()) {
        ReportRunEvent<HALVOREN_RUN_DONE_RESTART>({pszSwitch, pszFolder, csSteps.c_str()});
    } else {
        ReportRunEvent<HALVOREN_RUN_DONE>({pszSwitch, pszFolder, csSteps.c_str()});
    }
}
