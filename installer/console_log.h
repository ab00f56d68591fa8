#pragma once
// The installer's two reporting channels: coloured console messages and the time-stamped log file.
#include <windows.h>
#include <string>
#include "difx_api.h"

constexpr WORD COLOR_GREEN = FOREGROUND_GREEN | FOREGROUND_INTENSITY;                  // 10: a step succeeded
constexpr WORD COLOR_CYAN = FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY; // 11: information
constexpr WORD COLOR_RED = FOREGROUND_RED | FOREGROUND_INTENSITY;                      // 12: errors

constexpr size_t kConsoleChars = 2048;
constexpr size_t kLogChars = 4096;

extern HANDLE g_hConsole;
extern WORD g_wConsoleAttr;

// One message in a colour. On a console it is written in colour; when standard output is a file or
// a pipe the same characters go there as UTF-8, without colour.
void PrintConsole(WORD wColor, const wchar_t* pszFormat, ...);

// "[yyyy/mm/dd hh:mm:ss mmm]" into a buffer of at least 32 characters.
void FormatLogStamp(const SYSTEMTIME& st, char* pszStamp, size_t nSize);

namespace COMMONLIB {

class CTraceLog {
  public:
    CTraceLog();
    virtual ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // How a run may touch the machine while the log is set up: an ordinary run opens the key with full
    // access (no administrator, no log), flushes it and always makes the log folder; a run that only
    // reports (/Status) opens the key for reading and makes the folder only when the log is on.
    enum class Access { Full, ReadOnly };
    // Reads SaveLog under HKLM\SOFTWARE\<app>, creates the log folder; true when logging is on.
    BOOL Init(const wchar_t* pszApp, Access access = Access::Full);
    // Appends one time-stamped line while logging is on.
    void Trace(const wchar_t* pszFormat, ...);

    const std::wstring& LogFile() const { return m_csLogFile; }

  private:
    std::wstring m_csApp;
    std::wstring m_csLogFile;
    BOOL m_bSaveLog;
    CRITICAL_SECTION m_csLock;
};

extern CTraceLog g_TraceLog;

} // namespace COMMONLIB

using COMMONLIB::g_TraceLog;

// Relays the driver-store library's progress messages to both channels.
void __cdecl DifxLogCallback(DIFXAPI_LOG EventType, DWORD ErrorCode, PCWSTR EventDescription,
                             PVOID CallbackContext);
