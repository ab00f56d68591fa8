#include "service_log.h"
#include "platform.h"

#include <cstdarg>
#include <cwchar>

HANDLE g_hLogFile = nullptr;

namespace {

constexpr size_t kLogLineChars = 512;
constexpr wchar_t kBrandKey32[] = L"SOFTWARE\\Tolvane";
constexpr wchar_t kBrandKey64[] = L"SOFTWARE\\Wow6432Node\\Tolvane";
constexpr wchar_t kFlagValue[] = L"FirstTimeReboot";

// Closes a log handle that is still set when the process ends.
struct LogHandleCloser {
    ~LogHandleCloser() {
        if (g_hLogFile != nullptr && g_hLogFile != INVALID_HANDLE_VALUE) {
            ::CloseHandle(g_hLogFile);
            g_hLogFile = nullptr;
        }
    }
} g_LogHandleCloser;

} // namespace

void CMWriteLog(const wchar_t* format, ...) {
    HANDLE hLog = g_hLogFile;
    if (hLog == nullptr)
        return;

    wchar_t szLine[kLogLineChars] = {};
    va_list args;
    va_start(args, format);
    // At most 511 characters are written; the last element stays zero, so a long message is cut.
    int nChars = _vsnwprintf(szLine, kLogLineChars - 1, format, args);
    va_end(args);
    szLine[kLogLineChars - 1] = L'\0';
    // A cut message keeps its line end, so that the next message still starts on a line of its own.
    size_t nFormat = wcslen(format);
    if ((nChars < 0 || nChars >= static_cast<int>(kLogLineChars - 1)) && nFormat >= 2 &&
        wcscmp(format + nFormat - 2, L"\r\n") == 0) {
        szLine[kLogLineChars - 3] = L'\r';
        szLine[kLogLineChars - 2] = L'\n';
    }

    ::SetFilePointer(hLog, 0, nullptr, FILE_END);
    DWORD dwWritten = 0;
    ::WriteFile(hLog, szLine, static_cast<DWORD>(wcslen(szLine) * sizeof(wchar_t)), &dwWritten, nullptr);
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
