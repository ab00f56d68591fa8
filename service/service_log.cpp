#include "service_log.h"
#include "platform.h"
#include "service_events.h"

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
// the folder (no one else can plant a file or a link where the log goes).
constexpr wchar_t kLogFolderSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Both log files are made for the system and the administrators alone. Whoever can open a file can
// lock the range where lines are appended (every later line would fail) or hold an oplock on the old
// file (the next move aside would wait for them): no one else may open them at all.
constexpr wchar_t kLogFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kLogName[] = L"Senquill.log";
constexpr wchar_t kOldLogName[] = L"Senquill.old.log";
// Writers of every process take turns by locking this byte of the log, far beyond any line: only who
// can open the log can hold it, and there is no name that someone else could make first.
constexpr LONGLONG kWritersLockOffset = 1LL << 62;
// A writer holds the turn for one line, or for moving a full file aside; another tries for this
// long, every few milliseconds, before its line is given up (and counted as lost).
constexpr DWORD kWritersWaitMs = 1000;
constexpr DWORD kWritersRetryMs = 2;
constexpr LONGLONG kLogCapBytes = 1024 * 1024;     // past this the log is moved aside
constexpr LONGLONG kLogCeilingBytes = 2048 * 1024; // the log never passes this
constexpr ULONGLONG kMoveRetryMs = 60 * 1000;      // a move that failed is tried again after this
constexpr char kLostLinesFormat[] = "ERROR: %ld earlier lines could not be written.\r\n";
constexpr char kLogFullText[] =
    "ERROR: The log is full; later lines are dropped until it can be moved to Senquill.old.log.\r\n";
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kBomBytes = sizeof(kUtf8Bom) - 1;
constexpr size_t kPrefixBytes = 64; // the stamp, the ids and the blanks around them
// Room for the BOM, the prefix, a message of 511 characters (at most 3 bytes each in UTF-8, a
// surrogate pair takes 4 for two) and the line end.
constexpr size_t kLineBytes = kBomBytes + kPrefixBytes + (kLogLineChars - 1) * 3 + 2;
constexpr size_t kFullLineBytes = kPrefixBytes + sizeof(kLogFullText) - 1;
constexpr size_t kLostLineBytes = kPrefixBytes + sizeof(kLostLinesFormat) + 8;
// Lines are appended while the log is at most this long: the longest line (after the line that
// counts the lost ones) still fits, and after it the line that says the log is full.
constexpr LONGLONG kLastAppendAt =
    kLogCeilingBytes - LONGLONG{kLineBytes} - LONGLONG{kLostLineBytes} - LONGLONG{kFullLineBytes};
// What lets someone else put a file, a folder or a link into the log folder, remove it, or give
// themselves that right: write and append (add file, add subfolder), extended attributes and
// attributes, delete, delete child, the rights to change permissions and owner, and the generic
// rights that include them.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

wchar_t g_szOldLogPath[MAX_PATH]; // where a full log goes
// Guards the handle against a close while a line is written, and orders this process's writers.
SRWLOCK g_LogLock = SRWLOCK_INIT;
char g_abCopy[64 * 1024]; // used only under g_LogLock
// The last move aside that failed, in this process; used only under g_LogLock.
bool g_bMoveFailed = false;
ULONGLONG g_ullMoveFailedAt = 0;
// The writers' turn could not be given back; used only under g_LogLock.
bool g_bTurnStillHeld = false;
// Lines of this process that could not be written since the last one that was.
volatile LONG g_nLostLines = 0;

// The accounts whose objects the log may trust: the system, the administrators, and this process's
// own user and the owner it gives what it makes (on Windows the administrators or the user itself).
struct TRUSTED_ACCOUNTS {
    DWORD adwUser[64];  // TOKEN_USER and its SID
    DWORD adwOwner[64]; // TOKEN_OWNER and its SID
};

bool ReadTrustedAccounts(TRUSTED_ACCOUNTS* pAccounts) {
    HANDLE hToken = nullptr;
    if (!g_Platform.OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return false;
    DWORD cbUser = 0, cbOwner = 0;
    bool bRead = g_Platform.GetTokenInformation(hToken, TokenUser, pAccounts->adwUser,
                                                sizeof(pAccounts->adwUser), &cbUser) &&
                 g_Platform.GetTokenInformation(hToken, TokenOwner, pAccounts->adwOwner,
                                                sizeof(pAccounts->adwOwner), &cbOwner);
    g_Platform.CloseHandle(hToken);
    return bRead;
}

bool IsTrustedAccount(PSID pSid, const TRUSTED_ACCOUNTS& accounts) {
    const auto* pUser = reinterpret_cast<const TOKEN_USER*>(accounts.adwUser);
    const auto* pOwner = reinterpret_cast<const TOKEN_OWNER*>(accounts.adwOwner);
    return pSid != nullptr && ::IsValidSid(pSid) &&
           (::IsWellKnownSid(pSid, WinLocalSystemSid) ||
            ::IsWellKnownSid(pSid, WinBuiltinAdministratorsSid) || ::EqualSid(pSid, pUser->User.Sid) ||
            ::EqualSid(pSid, pOwner->Owner));
}

// Whether an access-control list lets anyone but the trusted accounts change the folder. An entry
// for CREATOR OWNER stands for whoever makes a file in the folder, which only a trusted account can.
// Entries that deny only take rights away; an allowing entry of a kind that names no plain account
// (object and compound entries) counts as anyone's. A missing list lets everyone in.
bool OthersMayChange(PACL pDacl, const TRUSTED_ACCOUNTS& accounts) {
    if (pDacl == nullptr)
        return true;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        ACE_HEADER* pHeader = nullptr;
        if (!::GetAce(pDacl, i, reinterpret_cast<void**>(&pHeader)))
            return true;
        switch (pHeader->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            auto* pAce = reinterpret_cast<ACCESS_ALLOWED_ACE*>(pHeader);
            PSID pSid = &pAce->SidStart;
            if ((pAce->Mask & kChangeRights) != 0 && !IsTrustedAccount(pSid, accounts) &&
                !::IsWellKnownSid(pSid, WinCreatorOwnerSid))
                return true;
            break;
        }
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            if ((reinterpret_cast<ACCESS_ALLOWED_ACE*>(pHeader)->Mask & kChangeRights) != 0)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Only the service (the system) or an elevated command makes the log folder. A command run without
// administrator rights would make it that user's, and the log would refuse it from then on.
bool MayMakeLogFolder() {
    HANDLE hToken = nullptr;
    if (!g_Platform.OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return false;
    TOKEN_ELEVATION stElevation = {};
    DWORD cbElevation = 0;
    bool bMay = g_Platform.GetTokenInformation(hToken, TokenElevation, &stElevation, sizeof(stElevation),
                                               &cbElevation) &&
                stElevation.TokenIsElevated != 0;
    if (!bMay) {
        DWORD adwUser[64] = {};
        DWORD cbUser = 0;
        bMay = g_Platform.GetTokenInformation(hToken, TokenUser, adwUser, sizeof(adwUser), &cbUser) &&
               ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(adwUser)->User.Sid, WinLocalSystemSid);
    }
    g_Platform.CloseHandle(hToken);
    return bMay;
}

// A folder that someone else prepared could lead the service's writes to a file of their choosing.
// The log folder is used only when it is a real folder (not a link or mount point), owned by a
// trusted account, and no one else may change what is in it.
// bMissing tells a folder that could not be found from one that was refused.
bool IsTrustedFolder(const wchar_t* pszFolder, const TRUSTED_ACCOUNTS& accounts, bool& bMissing) {
    DWORD dwAttributes = g_Platform.GetFileAttributesW(pszFolder);
    bMissing = dwAttributes == INVALID_FILE_ATTRIBUTES;
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    HANDLE hFolder =
        g_Platform.CreateFileW(pszFolder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION stInfo = {};
    bool bTrusted = g_Platform.GetFileInformationByHandle(hFolder, &stInfo) &&
                    (stInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(stInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (bTrusted) {
        PSID pOwner = nullptr;
        PACL pDacl = nullptr;
        PSECURITY_DESCRIPTOR pSecurity = nullptr;
        bTrusted = g_Platform.GetSecurityInfo(hFolder, SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pOwner,
                                              nullptr, &pDacl, nullptr, &pSecurity) == ERROR_SUCCESS;
        if (bTrusted) {
            bTrusted = IsTrustedAccount(pOwner, accounts) && !OthersMayChange(pDacl, accounts);
            g_Platform.LocalFree(pSecurity);
        }
    }
    g_Platform.CloseHandle(hFolder);
    return bTrusted;
}

// Opens one of the log's files without following a link; a link, a mount point or a file with
// more than one name is refused, since writing to it would write to some other file.
// A file it makes gets the log files' own access list.
HANDLE OpenOwnFile(const wchar_t* pszPath, DWORD dwAccess, DWORD dwShare, DWORD dwDisposition) {
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (!g_Platform.ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFileSecurity, SDDL_REVISION_1,
                                                                         &pSecurity, nullptr))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES stAttributes = {sizeof(stAttributes), pSecurity, FALSE};
    HANDLE hFile = g_Platform.CreateFileW(pszPath, dwAccess, dwShare, &stAttributes, dwDisposition,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    g_Platform.LocalFree(pSecurity);
    if (hFile == INVALID_HANDLE_VALUE)
        return hFile;
    BY_HANDLE_FILE_INFORMATION stInfo = {};
    if (!g_Platform.GetFileInformationByHandle(hFile, &stInfo) ||
        (stInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || stInfo.nNumberOfLinks != 1) {
        g_Platform.CloseHandle(hFile);
        return INVALID_HANDLE_VALUE;
    }
    return hFile;
}

// Whether anyone but the trusted accounts may open the file in any way: a log that an older version
// made, readable to users, or one whose access list cannot be read. A missing list lets everyone in.
bool OthersMayOpen(HANDLE hFile, const TRUSTED_ACCOUNTS& accounts) {
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (g_Platform.GetSecurityInfo(hFile, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                                   nullptr, &pSecurity) != ERROR_SUCCESS)
        return true;
    bool bOthers = pDacl == nullptr;
    for (DWORD i = 0; !bOthers && i < pDacl->AceCount; ++i) {
        ACE_HEADER* pHeader = nullptr;
        if (!::GetAce(pDacl, i, reinterpret_cast<void**>(&pHeader))) {
            bOthers = true;
            break;
        }
        switch (pHeader->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            auto* pAce = reinterpret_cast<ACCESS_ALLOWED_ACE*>(pHeader);
            bOthers = pAce->Mask != 0 && !IsTrustedAccount(&pAce->SidStart, accounts);
            break;
        }
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            bOthers = reinterpret_cast<ACCESS_ALLOWED_ACE*>(pHeader)->Mask != 0;
            break;
        default:
            break;
        }
    }
    g_Platform.LocalFree(pSecurity);
    return bOthers;
}

// Opens Senquill.log, made for the system and the administrators alone. One that others may open is
// not written through: it is moved to the old file's place and the log is made anew.
HANDLE OpenLogFile(const wchar_t* pszLog, const wchar_t* pszOld, const TRUSTED_ACCOUNTS& accounts) {
    // Read access for moving a full file aside; the other writers may read and append.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE hLog = OpenOwnFile(pszLog, kAccess, kShare, OPEN_ALWAYS);
    if (hLog == INVALID_HANDLE_VALUE || !OthersMayOpen(hLog, accounts))
        return hLog;
    g_Platform.CloseHandle(hLog);
    if (!g_Platform.DeleteFileW(pszOld) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return INVALID_HANDLE_VALUE;
    if (!g_Platform.MoveFileExW(pszLog, pszOld, 0))
        return INVALID_HANDLE_VALUE;
    hLog = OpenOwnFile(pszLog, kAccess, kShare, OPEN_ALWAYS);
    if (hLog != INVALID_HANDLE_VALUE && OthersMayOpen(hLog, accounts)) {
        g_Platform.CloseHandle(hLog);
        return INVALID_HANDLE_VALUE;
    }
    return hLog;
}

OVERLAPPED At(LONGLONG llOffset) {
    OVERLAPPED stAt = {};
    stAt.Offset = static_cast<DWORD>(llOffset);
    stAt.OffsetHigh = static_cast<DWORD>(llOffset >> 32);
    return stAt;
}

bool WriteAt(HANDLE hFile, LONGLONG llOffset, const char* pData, DWORD cbData) {
    OVERLAPPED stAt = At(llOffset);
    DWORD cbWritten = 0;
    return g_Platform.WriteFile(hFile, pData, cbData, &cbWritten, &stAt) && cbWritten == cbData;
}

bool ReadAt(HANDLE hFile, LONGLONG llOffset, char* pData, DWORD cbData) {
    OVERLAPPED stAt = At(llOffset);
    DWORD cbRead = 0;
    return g_Platform.ReadFile(hFile, pData, cbData, &cbRead, &stAt) && cbRead == cbData;
}

// Copies the first cbLog bytes of the log into a new old file, then empties the log. The handles of
// every process stay valid, since the file itself stays. The old file is made anew, never written
// through whatever has its name. False when the log could not be moved aside and emptied.
bool MoveLogAside(HANDLE hLog, LONGLONG cbLog) {
    if (!g_Platform.DeleteFileW(g_szOldLogPath) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    HANDLE hOld = OpenOwnFile(g_szOldLogPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    if (hOld == INVALID_HANDLE_VALUE)
        return false;
    bool bCopied = true;
    for (LONGLONG llAt = 0; bCopied && llAt < cbLog;) {
        DWORD cbChunk =
            static_cast<DWORD>(cbLog - llAt < LONGLONG{sizeof(g_abCopy)} ? cbLog - llAt : sizeof(g_abCopy));
        bCopied = ReadAt(hLog, llAt, g_abCopy, cbChunk) && WriteAt(hOld, llAt, g_abCopy, cbChunk);
        llAt += cbChunk;
    }
    g_Platform.CloseHandle(hOld);
    if (!bCopied)
        return false;
    LARGE_INTEGER liStart = {};
    return g_Platform.SetFilePointerEx(hLog, liStart, nullptr, FILE_BEGIN) && g_Platform.SetEndOfFile(hLog);
}

// Whether the log ends with the line that says it is full (then a dropped line adds nothing). When
// the end cannot be read, it counts as there: the ceiling holds either way.
bool EndsFull(HANDLE hLog, LONGLONG cbLog) {
    constexpr DWORD cbText = sizeof(kLogFullText) - 1;
    char abTail[cbText];
    if (cbLog < LONGLONG{cbText})
        return false;
    if (!ReadAt(hLog, cbLog - cbText, abTail, cbText))
        return true;
    return memcmp(abTail, kLogFullText, cbText) == 0;
}

// Takes the writers' turn: locks the log's far byte, trying for up to about kWritersWaitMs while
// another process holds it. The bound is kept on the system's own clock.
bool TakeWritersTurn(HANDLE hLog) {
    if (g_bTurnStillHeld)
        return true;
    ULONGLONG ullStart = ::GetTickCount64();
    for (;;) {
        OVERLAPPED stAt = At(kWritersLockOffset);
        if (g_Platform.LockFileEx(hLog, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &stAt))
            return true;
        if (::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() - ullStart >= kWritersWaitMs)
            return false;
        g_Platform.SleepEx(kWritersRetryMs, FALSE);
    }
}

// A turn that could not be given back is still this process's: its next line goes on with it.
void EndWritersTurn(HANDLE hLog) {
    OVERLAPPED stAt = At(kWritersLockOffset);
    g_bTurnStillHeld = !g_Platform.UnlockFileEx(hLog, 0, 1, 0, &stAt);
}

// Writes "[stamp] [pid:tid] " at pText; returns its length.
int FormatLinePrefix(char* pText, size_t cbRoom, const SYSTEMTIME& stTime) {
    int cbPrefix = CMFormatLogStamp(pText, cbRoom, stTime);
    int n = snprintf(pText + cbPrefix, cbRoom - cbPrefix, " [%lu:%lu] ", ::GetCurrentProcessId(),
                     ::GetCurrentThreadId());
    return n < 0 || static_cast<size_t>(n) >= cbRoom - cbPrefix ? cbPrefix : cbPrefix + n;
}

// A line that could not be written is never lost silently: the next one written says how many.
void NoteLostLine() {
    ::InterlockedIncrement(&g_nLostLines);
}

// Appends one finished line while this thread holds the writers' turn and g_LogLock; the line that
// counts the lines lost before it goes in front of it, and the byte-order mark in front of both when
// the file is new (or just emptied). Past the ceiling the line is dropped; the first one dropped
// leaves the line that says so instead. Past the cap the log is moved aside, and a move that failed
// is tried again no sooner than a minute later.
void AppendLine(const char* pLine, DWORD cbLine, const SYSTEMTIME& stTime) {
    HANDLE hLog = g_hLogFile;
    LARGE_INTEGER liSize = {};
    if (!g_Platform.GetFileSizeEx(hLog, &liSize)) {
        NoteLostLine();
        return;
    }
    LONGLONG cbLog = liSize.QuadPart;
    if (cbLog <= kLastAppendAt) {
        char abData[kBomBytes + kLostLineBytes + kLineBytes];
        DWORD cbData = 0;
        if (cbLog == 0) {
            memcpy(abData, kUtf8Bom, kBomBytes);
            cbData += kBomBytes;
        }
        LONG nLost = g_nLostLines;
        if (nLost > 0) {
            cbData += FormatLinePrefix(abData + cbData, kPrefixBytes, stTime);
            int n = snprintf(abData + cbData, sizeof(abData) - cbData, kLostLinesFormat,
                             static_cast<long>(nLost));
            cbData += n > 0 ? static_cast<DWORD>(n) : 0;
        }
        memcpy(abData + cbData, pLine, cbLine);
        cbData += cbLine;
        if (!WriteAt(hLog, cbLog, abData, cbData)) {
            NoteLostLine();
            return;
        }
        ::InterlockedExchangeAdd(&g_nLostLines, -nLost);
        cbLog += cbData;
    } else if (!EndsFull(hLog, cbLog)) {
        char abFull[kFullLineBytes];
        int cbFull = FormatLinePrefix(abFull, kPrefixBytes, stTime);
        memcpy(abFull + cbFull, kLogFullText, sizeof(kLogFullText) - 1);
        cbFull += sizeof(kLogFullText) - 1;
        if (cbLog + cbFull <= kLogCeilingBytes && WriteAt(hLog, cbLog, abFull, static_cast<DWORD>(cbFull)))
            cbLog += cbFull;
    }
    if (cbLog <= kLogCapBytes)
        return;
    if (g_bMoveFailed && g_Platform.GetTickCount64() - g_ullMoveFailedAt < kMoveRetryMs)
        return;
    g_bMoveFailed = !MoveLogAside(hLog, cbLog);
    if (g_bMoveFailed)
        g_ullMoveFailedAt = g_Platform.GetTickCount64();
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
    TRUSTED_ACCOUNTS stAccounts = {};
    if (!ReadTrustedAccounts(&stAccounts))
        return false;
    bool bMissing = false;
    if (!IsTrustedFolder(pszFolder, stAccounts, bMissing)) {
        if (!bMissing)
            ReportLogFolderRefused(pszFolder);
        return false;
    }
    HANDLE hLog = OpenLogFile(szLog, szOld, stAccounts);
    if (hLog == INVALID_HANDLE_VALUE)
        return false;
    AcquireSRWLockExclusive(&g_LogLock);
    wcscpy(g_szOldLogPath, szOld);
    g_hLogFile = hLog;
    g_bMoveFailed = false;
    g_bTurnStillHeld = false;
    g_nLostLines = 0; // a run opens its log once: what an earlier log of this process lost was its own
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
    // Whether it was made, or was there already, the checks on opening tell.
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (MayMakeLogFolder() && g_Platform.ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                  kLogFolderSecurity, SDDL_REVISION_1, &pSecurity, nullptr)) {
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

    SYSTEMTIME stNow = {};
    ::GetLocalTime(&stNow);
    wchar_t szMessage[kLogLineChars] = {};
    va_list args;
    va_start(args, format);
    size_t nChars = FormatMessageText(szMessage, format, args);
    va_end(args);

    char abLine[kLineBytes];
    char* pText = abLine;
    size_t cbRoom = sizeof(abLine) - 2;
    int cbPrefix = FormatLinePrefix(pText, cbRoom, stNow);
    int cbText =
        nChars == 0 ? 0
                    : ::WideCharToMultiByte(CP_UTF8, 0, szMessage, static_cast<int>(nChars), pText + cbPrefix,
                                            static_cast<int>(cbRoom - cbPrefix), nullptr, nullptr);
    DWORD cbLine = static_cast<DWORD>(cbPrefix + cbText);
    pText[cbLine++] = '\r';
    pText[cbLine++] = '\n';

    // The writers of this process take turns by g_LogLock, those of every process by the lock on
    // the log's far byte. A writer that died holding it lost its handle, and with it the lock.
    AcquireSRWLockExclusive(&g_LogLock);
    if (g_hLogFile != nullptr) {
        if (TakeWritersTurn(g_hLogFile)) {
            AppendLine(abLine, cbLine, stNow);
            EndWritersTurn(g_hLogFile);
        } else {
            NoteLostLine();
        }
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
