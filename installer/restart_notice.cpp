/*
 * One process-wide flag: steps set it, the run clears it before its switch runs, and the closing
 * report reads it.
 */
#include "restart_notice.h"
#include "console_log.h"

namespace {
bool g_bRestartNeeded = false;
}

void NoteRestartNeeded() {
    g_bRestartNeeded = true;
}

bool RestartNeeded() {
    return g_bRestartNeeded;
}

void ResetRestartNeeded() {
    g_bRestartNeeded = false;
}

void ReportRestartNeeded() {
    static const wchar_t kOp[] = L"wmain";
    if (!g_bRestartNeeded)
        return;
    PrintConsole(COLOR_RED, L"A restart of Windows is needed to finish.\r\n");
    g_TraceLog.Trace(L"%s(%d) A restart of Windows is needed to finish.", kOp, __LINE__);
}
