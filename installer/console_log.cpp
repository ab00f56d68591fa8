/*
 * Writes messages two ways. PrintConsole formats into a fixed buffer and writes it in colour to a
 * console, or as UTF-8 bytes to a redirected standard output. CTraceLog appends time-stamped lines
 * to a log file in the user's documents folder. Init must run first: it reads the SaveLog switch
 * from the registry and fixes the path, and Trace returns at once while either is unset.
 * DifxLogCallback feeds the driver-store library's messages into both channels.
 */
#include "console_log.h"
#include <shlobj.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include "platform.h"

// Handle and attribute used to colour console output and restore it afterwards; this file only
// reads them.
HANDLE g_hConsole = nullptr;
WORD g_wConsoleAttr = 0;

namespace {
void WriteUtf8(HANDLE hOut, const wchar_t* pszText, int nChars) {
    if (nChars <= 0)
        return;
    // The first call sizes the UTF-8 text and the second fills it. The count excludes any
    // terminator, so no null reaches the output.
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, pszText, nChars, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return;
    std::string bytes(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, pszText, nChars, bytes.data(), nBytes, nullptr, nullptr);
    DWORD dwWritten = 0;
    WriteFile(hOut, bytes.data(), static_cast<DWORD>(nBytes), &dwWritten, nullptr);
}
} // namespace

void PrintConsole(WORD wColor, const wchar_t* pszFormat, ...) {
    wchar_t szMessage[kConsoleChars] = {};
    va_list args;
    va_start(args, pszFormat);
    // Text longer than kConsoleChars - 1 characters is cut short, not rejected.
    _vsnwprintf_s(szMessage, kConsoleChars, _TRUNCATE, pszFormat, args);
    va_end(args);
    const int nChars = static_cast<int>(wcsnlen(szMessage, kConsoleChars));

    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwMode = 0;
    if (hOut == nullptr || hOut == INVALID_HANDLE_VALUE)
        return;
    if (!g_Platform.GetConsoleMode(hOut, &dwMode)) {
        WriteUtf8(hOut, szMessage, nChars);
        return;
    }
    // The colour is set on g_hConsole and put back to g_wConsoleAttr after the write, so it does
    // not carry into later output.
    g_Platform.SetConsoleTextAttribute(g_hConsole, wColor);
    DWORD dwWritten = 0;
    g_Platform.WriteConsoleW(hOut, szMessage, static_cast<DWORD>(nChars), &dwWritten, nullptr);
    g_Platform.SetConsoleTextAttribute(g_hConsole, g_wConsoleAttr);
}

void FormatLogStamp(const SYSTEMTIME& st, char* pszStamp, size_t nSize) {
    // Fields are zero-padded: month 3 gives "03" and milliseconds 7 gives "007".
    snprintf(pszStamp, nSize, "[%02d/%02d/%02d %02d:%02d:%02d %03d]", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds);
}

namespace COMMONLIB {

CTraceLog g_TraceLog;

CTraceLog::CTraceLog() : m_bSaveLog(FALSE) {
    InitializeCriticalSection(&m_csLock);
}

CTraceLog::~CTraceLog() {
    DeleteCriticalSection(&m_csLock);
}

BOOL CTraceLog::Init(const wchar_t* pszApp, Access access) {
    m_csApp = pszApp;
    m_csLogFile.clear();
    m_bSaveLog = FALSE;
    const std::wstring csKey = L"SOFTWARE\\" + m_csApp;
    const bool bFull = access == Access::Full;
    const REGSAM samKey = bFull ? KEY_ALL_ACCESS : KEY_QUERY_VALUE;

    HKEY hKey = nullptr;
    // Logging stays off whenever the key can't be opened with the requested access; with Full
    // access that means KEY_ALL_ACCESS.
    const bool bOpened =
        g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, csKey.c_str(), 0, samKey, &hKey) == ERROR_SUCCESS;
    if (bOpened)
        g_Platform.RegCloseKey(hKey);
    if (bOpened &&
        g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, csKey.c_str(), 0, samKey, &hKey) == ERROR_SUCCESS) {
        if (bFull)
            RegFlushKey(hKey);
        DWORD dwValue = 0;
        DWORD dwSize = sizeof(dwValue);
        // A missing or unreadable SaveLog value is taken as 0; any nonzero DWORD turns logging on.
        if (g_Platform.RegQueryValueExW(hKey, L"SaveLog", nullptr, nullptr, reinterpret_cast<BYTE*>(&dwValue),
                                        &dwSize) != ERROR_SUCCESS)
            dwValue = 0;
        m_bSaveLog = dwValue != 0;
        g_Platform.RegCloseKey(hKey);
    }

    wchar_t szDocuments[MAX_PATH] = {};
    // Without the documents folder there is no log: "\<app>" would be a folder on the current drive.
    if (!g_Platform.SHGetSpecialFolderPathW(nullptr, szDocuments, CSIDL_PERSONAL, FALSE) ||
        szDocuments[0] == L'\0')
        return FALSE;
    const std::wstring csFolder = std::wstring(szDocuments) + L"\\" + m_csApp;
    if (bFull || m_bSaveLog)
        g_Platform.SHCreateDirectoryExW(nullptr, csFolder.c_str(), nullptr);
    m_csLogFile = csFolder + L"\\Halvoren.log";
    return m_bSaveLog != FALSE;
}

void CTraceLog::Trace(const wchar_t* pszFormat, ...) {
    // Both conditions are checked before the lock is taken, so a disabled log costs no locking;
    // the lock then keeps lines from concurrent threads from interleaving.
    if (!m_bSaveLog || m_csLogFile.empty())
        return;
    EnterCriticalSection(&m_csLock);

    SYSTEMTIME st;
    GetLocalTime(&st);
    char szStamp[64] = {};
    FormatLogStamp(st, szStamp, sizeof(szStamp));

    wchar_t szMessage[kLogChars] = {};
    va_list args;
    va_start(args, pszFormat);
    _vsnwprintf_s(szMessage, kLogChars, _TRUNCATE, pszFormat, args);
    va_end(args);
    const int nChars = static_cast<int>(wcsnlen(szMessage, kLogChars));

    std::string line(szStamp);
    if (nChars > 0) {
        // Converted to the thread's ANSI code page; characters outside it are replaced by the
        // conversion's default character.
        const int nBytes =
            WideCharToMultiByte(CP_THREAD_ACP, 0, szMessage, nChars, nullptr, 0, nullptr, nullptr);
        if (nBytes > 0) {
            std::string converted(static_cast<size_t>(nBytes), '\0');
            WideCharToMultiByte(CP_THREAD_ACP, 0, szMessage, nChars, converted.data(), nBytes, nullptr,
                                nullptr);
            line += converted;
        }
    }
    line += "\r\n";

    // The file is opened and closed for each line. OPEN_ALWAYS creates it on first use,
    // FILE_SHARE_READ lets others read it meanwhile, and the flush puts the line on disk before
    // the lock is released.
    HANDLE hFile = g_Platform.CreateFileW(m_csLogFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) {
        SetFilePointer(hFile, 0, nullptr, FILE_END);
        DWORD dwWritten = 0;
        WriteFile(hFile, line.data(), static_cast<DWORD>(line.size()), &dwWritten, nullptr);
        FlushFileBuffers(hFile);
        g_Platform.CloseHandle(hFile);
    }
    LeaveCriticalSection(&m_csLock);
}

} // namespace COMMONLIB

void __cdecl DifxLogCallback(DIFXAPI_LOG EventType, DWORD ErrorCode, PCWSTR EventDescription, PVOID) {
    const unsigned nType = static_cast<unsigned>(EventType);
    // A null description is written as empty text. A nonzero ErrorCode switches both channels to
    // the red form, with the code in hex.
    const wchar_t* pszText = EventDescription != nullptr ? EventDescription : L"";
    if (ErrorCode == 0) {
        PrintConsole(COLOR_CYAN, L"LOG Event:%u, %s\r\n", nType, pszText);
        g_TraceLog.Trace(L"LOG Event:%u, %s", nType, pszText);
    } else {
        PrintConsole(COLOR_RED, L"LOG Event:%u, %s(0x%08x)\r\n", nType, pszText, ErrorCode);
        g_TraceLog.Trace(L"LOG Event:%u, %s(0x%08x)", nType, pszText, ErrorCode);
    }
}
