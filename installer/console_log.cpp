#include "console_log.h"
#include <shlobj.h>
#include <cstdarg>
#include <cstdio>
#include <string>

HANDLE g_hConsole = nullptr;
WORD g_wConsoleAttr = 0;

namespace {
void WriteUtf8(HANDLE hOut, const wchar_t* pszText, int nChars) {
    if (nChars <= 0)
        return;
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
    _vsnwprintf_s(szMessage, kConsoleChars, _TRUNCATE, pszFormat, args);
    va_end(args);
    const int nChars = static_cast<int>(wcsnlen(szMessage, kConsoleChars));

    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwMode = 0;
    if (hOut == nullptr || hOut == INVALID_HANDLE_VALUE)
        return;
    if (!GetConsoleMode(hOut, &dwMode)) {
        WriteUtf8(hOut, szMessage, nChars);
        return;
    }
    SetConsoleTextAttribute(g_hConsole, wColor);
    DWORD dwWritten = 0;
    WriteConsoleW(hOut, szMessage, static_cast<DWORD>(nChars), &dwWritten, nullptr);
    SetConsoleTextAttribute(g_hConsole, g_wConsoleAttr);
}

void FormatLogStamp(const SYSTEMTIME& st, char* pszStamp, size_t nSize) {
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

BOOL CTraceLog::Init(const wchar_t* pszApp) {
    m_csApp = pszApp;
    const std::wstring csKey = L"SOFTWARE\\" + m_csApp;

    HKEY hKey = nullptr;
    const bool bOpened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, csKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS;
    if (bOpened)
        RegCloseKey(hKey);
    if (bOpened &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, csKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS) {
        RegFlushKey(hKey);
        DWORD dwValue = 0;
        DWORD dwSize = sizeof(dwValue);
        if (RegQueryValueExW(hKey, L"SaveLog", nullptr, nullptr, reinterpret_cast<BYTE*>(&dwValue),
                             &dwSize) != ERROR_SUCCESS)
            dwValue = 0;
        m_bSaveLog = dwValue != 0;
        RegCloseKey(hKey);
    }

    wchar_t szDocuments[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, szDocuments, CSIDL_PERSONAL, FALSE);
    const std::wstring csFolder = std::wstring(szDocuments) + L"\\" + m_csApp;
    SHCreateDirectoryExW(nullptr, csFolder.c_str(), nullptr);
    m_csLogFile = csFolder + L"\\Halvoren.log";
    return m_bSaveLog != FALSE;
}

void CTraceLog::Trace(const wchar_t* pszFormat, ...) {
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

    HANDLE hFile = CreateFileW(m_csLogFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) {
        SetFilePointer(hFile, 0, nullptr, FILE_END);
        DWORD dwWritten = 0;
        WriteFile(hFile, line.data(), static_cast<DWORD>(line.size()), &dwWritten, nullptr);
        FlushFileBuffers(hFile);
        CloseHandle(hFile);
    }
    LeaveCriticalSection(&m_csLock);
}

} // namespace COMMONLIB

void __cdecl DifxLogCallback(DIFXAPI_LOG EventType, DWORD ErrorCode, PCWSTR EventDescription, PVOID) {
    const unsigned nType = static_cast<unsigned>(EventType);
    const wchar_t* pszText = EventDescription != nullptr ? EventDescription : L"";
    if (ErrorCode == 0) {
        PrintConsole(COLOR_CYAN, L"LOG Event:%u, %s\r\n", nType, pszText);
        g_TraceLog.Trace(L"LOG Event:%u, %s", nType, pszText);
    } else {
        PrintConsole(COLOR_RED, L"LOG Event:%u, %s(0x%08x)\r\n", nType, pszText, ErrorCode);
        g_TraceLog.Trace(L"LOG Event:%u, %s(0x%08x)", nType, pszText, ErrorCode);
    }
}
