#include "service_log.h"
#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

HANDLE g_hLogFile = nullptr;

namespace {

constexpr size_t kLogLineChars = 512;
constexpr wchar_t kBrandKey32[] = L"SOFTWARE\\Tolvane";
constexpr wchar_t kBrandKey64[] = L"SOFTWARE\\Wow6432Node\\Tolvane";
constexpr wchar_t kFlagValue[] = L"FirstTimeReboot";

// The switch lives where the installer's does: one command turns on both programs' logs.
constexpr wchar_t kLogSwitchKey[] = L"SOFTWARE\\Tolvane";
constexpr wchar_t kLogSwitchValue[] = L"SaveLog";
constexpr wchar_t kLogFolder[] = L"Tolvane";
// The service writes the log as LocalSystem: only the system and administrators may add to or change
// the folder (no one else can plant a file or a link where the log goes); users may read the log.
constexpr wchar_t kLogFolderSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
constexpr wchar_t kLogName[] = L"Senquill.log";
constexpr wchar_t kOldLogName[] = L"Senquill.old.log";
constexpr LONGLONG kLogCapBytes = 1024 * 1024;
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kBomBytes = sizeof(kUtf8Bom) - 1;
// Room for the BOM, the stamp and ids, a message of 511 characters (at most 3 bytes each in UTF-8,
// a surrogate pair takes 4 for two) and the line end.
constexpr size_t kLineBytes = kBomBytes + 64 + (kLogLineChars - 1) * 3 + 2;
// Another process holds the file lock only while it writes one line (or moves a full file aside);
// one that holds it longer must not stall the service: the line is then lost.
constexpr DWORD kLockWaitMs = 2000;

wchar_t g_szOldLogPath[MAX_PATH]; // where a full log goes
// One writer at a time inside the process; the file lock orders the processes.
SRWLOCK g_LogLock = SRWLOCK_INIT;
char g_abCopy[64 * 1024]; // used only under g_LogLock

// The byte that writers lock: far past any end the log can reach, so readers are never refused.
OVERLAPPED LockRegion() {
    OVERLAPPED stRegion = {};
    stRegion.OffsetHigh = 0x40000000;
    return stRegion;
}

bool LockLogFile(HANDLE hLog) {
    ULONGLONG ullGiveUp = ::GetTickCount64() + kLockWaitMs;
    for (;;) {
        OVERLAPPED stRegion = LockRegion();
        if (g_Platform.LockFileEx(hLog, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                  &stRegion))
            return true;
        if (::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= ullGiveUp)
            return false;
        ::Sleep(1); // a short back-off, not one of the service's waits
    }
}

bool WriteAt(HANDLE hFile, LONGLONG llOffset, const char* pData, DWORD cbData) {
    OVERLAPPED stAt = {};
    stAt.Offset = static_cast<DWORD>(llOffset);
    stAt.OffsetHigh = static_cast<DWORD>(llOffset >> 32);
    DWORD cbWritten = 0;
    return g_Platform.WriteFile(hFile, pData, cbData, &cbWritten, &stAt) && cbWritten == cbData;
}

// Copies the first cbLog bytes of the log into the old file, then empties the log. The handles of
// every process stay valid, since the file itself stays. Any failure leaves the log as it was, to
// be tried again after the next line.
void MoveLogAside(HANDLE hLog, LONGLONG cbLog) {
    HANDLE hOld = g_Platform.CreateFileW(g_szOldLogPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hOld == INVALID_HANDLE_VALUE)
        return;
    bool bCopied = true;
    for (LONGLONG llAt = 0; bCopied && llAt < cbLog;) {
        DWORD cbChunk =
            static_cast<DWORD>(cbLog - llAt < LONGLONG{sizeof(g_abCopy)} ? cbLog - llAt : sizeof(g_abCopy));
        OVERLAPPED stAt = {};
        stAt.Offset = static_cast<DWORD>(llAt);
        stAt.OffsetHigh = static_cast<DWORD>(llAt >> 32);
        DWORD cbRead = 0;
        bCopied = g_Platform.ReadFile(hLog, g_abCopy, cbChunk, &cbRead, &stAt) && cbRead == cbChunk &&
                  WriteAt(hOld, llAt, g_abCopy, cbChunk);
        llAt += cbChunk;
    }
    g_Platform.CloseHandle(hOld);
    if (!bCopied)
        return;
    LARGE_INTEGER liStart = {};
    if (g_Platform.SetFilePointerEx(hLog, liStart, nullptr, FILE_BEGIN))
        g_Platform.SetEndOfFile(hLog);
}

// Appends one finished line under the file lock. The line starts kBomBytes into pLine, with room
// for the byte-order mark in front that a new (or just emptied) file gets.
void AppendLine(char* pLine, DWORD cbLine) {
    HANDLE hLog = g_hLogFile;
    if (!LockLogFile(hLog))
        return;
    LARGE_INTEGER liSize = {};
    if (g_Platform.GetFileSizeEx(hLog, &liSize)) {
        const char* pData = pLine + kBomBytes;
        DWORD cbData = cbLine;
        if (liSize.QuadPart == 0) {
            memcpy(pLine, kUtf8Bom, kBomBytes);
            pData = pLine;
            cbData += kBomBytes;
        }
        if (WriteAt(hLog, liSize.QuadPart, pData, cbData) && liSize.QuadPart + cbData > kLogCapBytes)
            MoveLogAside(hLog, liSize.QuadPart + cbData);
    }
    OVERLAPPED stRegion = LockRegion();
    if (!g_Platform.UnlockFileEx(hLog, 0, 1, 0, &stRegion)) {
        // A lock that cannot be released would stop every other writer: closing the file ends it.
        g_Platform.CloseHandle(hLog);
        g_hLogFile = nullptr;
    }
}

// Formats the message into szMessage (cut at 511 characters) without its line end; line breaks
// inside it become blanks, so that one message is always one line.
size_t FormatMessageText(wchar_t (&szMessage)[kLogLineChars], const wchar_t* format, va_list args) {
    _vsnwprintf(szMessage, kLogLineChars - 1, format, args);
    szMessage[kLogLineChars - 1] = L'\0';
    size_t nChars = wcslen(szMessage);
    while (nChars > 0 && (szMessage[nChars - 1] == L'\r' || szMessage[nChars - 1] == L'\n'))
        szMessage[--nChars] = L'\0';
    for (size_t i = 0; i < nChars; ++i) {
        if (szMessage[i] == L'\r' || szMessage[i] == L'\n')
            szMessage[i] = L' ';
    }
    return nChars;
}

// Closes a log that is still open when the process ends.
struct LogHandleCloser {
    ~LogHandleCloser() {
        if (g_hLogFile != nullptr) {
            ::CloseHandle(g_hLogFile);
            g_hLogFile = nullptr;
        }
    }
} g_LogHandleCloser;

} // namespace

int CMFormatLogStamp(char* pszStamp, size_t cchStamp, const SYSTEMTIME& stTime) {
    int n = snprintf(pszStamp, cchStamp, "[%04u/%02u/%02u %02u:%02u:%02u %03u]", stTime.wYear, stTime.wMonth,
                     stTime.wDay, stTime.wHour, stTime.wMinute, stTime.wSecond, stTime.wMilliseconds);
    return n < 0 || static_cast<size_t>(n) >= cchStamp ? 0 : n;
}

bool CMLogSwitchedOn() {
    HKEY hKey = nullptr;
    if (g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLogSwitchKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                                 &hKey) != ERROR_SUCCESS)
        return false;
    DWORD dwType = REG_NONE;
    DWORD dwValue = 0;
    DWORD cbValue = sizeof(dwValue);
    LSTATUS status = g_Platform.RegQueryValueExW(hKey, kLogSwitchValue, nullptr, &dwType,
                                                 reinterpret_cast<BYTE*>(&dwValue), &cbValue);
    g_Platform.RegCloseKey(hKey);
    return status == ERROR_SUCCESS && dwType == REG_DWORD && cbValue == sizeof(dwValue) && dwValue != 0;
}

bool CMOpenLogInFolder(const wchar_t* pszFolder) {
    wchar_t szLog[MAX_PATH] = {};
    wchar_t szOld[MAX_PATH] = {};
    int nLog = _snwprintf(szLog, MAX_PATH, L"%s\\%s", pszFolder, kLogName);
    int nOld = _snwprintf(szOld, MAX_PATH, L"%s\\%s", pszFolder, kOldLogName);
    if (nLog < 0 || nLog >= MAX_PATH || nOld < 0 || nOld >= MAX_PATH || g_hLogFile != nullptr)
        return false;
    // Read access for the lock and for moving a full file aside; others may read and append.
    HANDLE hLog =
        g_Platform.CreateFileW(szLog, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hLog == INVALID_HANDLE_VALUE)
        return false;
    AcquireSRWLockExclusive(&g_LogLock);
    wcscpy(g_szOldLogPath, szOld);
    g_hLogFile = hLog;
    ReleaseSRWLockExclusive(&g_LogLock);
    return true;
}

void CMOpenLog() {
    if (g_hLogFile != nullptr || !CMLogSwitchedOn())
        return;
    wchar_t szCommonData[MAX_PATH] = {};
    if (FAILED(g_Platform.SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                           szCommonData)))
        return;
    szCommonData[MAX_PATH - 1] = L'\0';
    wchar_t szFolder[MAX_PATH] = {};
    int n = _snwprintf(szFolder, MAX_PATH, L"%s\\%s", szCommonData, kLogFolder);
    if (n < 0 || n >= MAX_PATH)
        return;
    // Whether it was made, or was there already, opening the file tells.
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (g_Platform.ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSecurity, SDDL_REVISION_1,
                                                                        &pSecurity, nullptr)) {
        SECURITY_ATTRIBUTES stAttributes = {sizeof(stAttributes), pSecurity, FALSE};
        g_Platform.CreateDirectoryW(szFolder, &stAttributes);
        g_Platform.LocalFree(pSecurity);
    }
    CMOpenLogInFolder(szFolder);
}

void CMCloseLog() {
    AcquireSRWLockExclusive(&g_LogLock);
    if (g_hLogFile != nullptr)
        g_Platform.CloseHandle(g_hLogFile);
    g_hLogFile = nullptr;
    ReleaseSRWLockExclusive(&g_LogLock);
}

void CMWriteLog(const wchar_t* format, ...) {
    if (g_hLogFile == nullptr)
        return;

    AcquireSRWLockExclusive(&g_LogLock);
    if (g_hLogFile != nullptr) {
        SYSTEMTIME stNow = {};
        ::GetLocalTime(&stNow);
        wchar_t szMessage[kLogLineChars] = {};
        va_list args;
        va_start(args, format);
        size_t nChars = FormatMessageText(szMessage, format, args);
        va_end(args);

        char abLine[kLineBytes];
        char* pText = abLine + kBomBytes;
        size_t cbRoom = sizeof(abLine) - kBomBytes - 2;
        int cbPrefix = CMFormatLogStamp(pText, cbRoom, stNow);
        cbPrefix += snprintf(pText + cbPrefix, cbRoom - cbPrefix, " [%lu:%lu] ", ::GetCurrentProcessId(),
                             ::GetCurrentThreadId());
        int cbText =
            nChars == 0
                ? 0
                : ::WideCharToMultiByte(CP_UTF8, 0, szMessage, static_cast<int>(nChars), pText + cbPrefix,
                                        static_cast<int>(cbRoom - cbPrefix), nullptr, nullptr);
        DWORD cbLine = static_cast<DWORD>(cbPrefix + cbText);
        pText[cbLine++] = '\r';
        pText[cbLine++] = '\n';
        AppendLine(abLine, cbLine);
    }
    ReleaseSRWLockExclusive(&g_LogLock);
}

int CMGetOSBits() {
    OSVERSIONINFOEXW stVersion = {};
    stVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (!g_Platform.GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&stVersion))) {
        stVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!g_Platform.GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&stVersion)))
            return -1;
    }

    SYSTEM_INFO stInfo = {};
    g_Platform.GetNativeSystemInfo(&stInfo);
    switch (stInfo.wProcessorArchitecture) {
    case 0: // INTEL
    case 1: // MIPS
    case 2: // ALPHA
    case 3: // PPC
    case 4: // SHX
    case 5: // ARM
        return 1;
    case 6:  // IA64
    case 7:  // ALPHA64
    case 8:  // MSIL
    case 9:  // AMD64
    case 10: // IA32_ON_WIN64
        return 2;
    default:
        return 0;
    }
}

const wchar_t* CMBrandKeyPath() {
    return CMGetOSBits() == 1 ? kBrandKey32 : kBrandKey64;
}

DWORD CMRegistryGetFlag() {
    HKEY hKey = nullptr;
    if (g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, KEY_ALL_ACCESS, &hKey) !=
        ERROR_SUCCESS)
        return 0;
    // A value larger than four bytes does not fit and is refused by the query: it reads as 0.
    DWORD dwFlag = 0;
    DWORD cbFlag = sizeof(dwFlag);
    if (g_Platform.RegQueryValueExW(hKey, kFlagValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&dwFlag),
                                    &cbFlag) != ERROR_SUCCESS)
        dwFlag = 0;
    g_Platform.RegCloseKey(hKey);
    return dwFlag;
}

int CMRegistryDeleteFlag() {
    HKEY hKey = nullptr;
    if (g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, KEY_ALL_ACCESS, &hKey) ==
        ERROR_SUCCESS) {
        g_Platform.RegDeleteValueW(hKey, kFlagValue);
        g_Platform.RegCloseKey(hKey);
    }
    return 1;
}
