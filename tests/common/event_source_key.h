/*
 * Reads back an event source's registry key under the Application log: whether it exists, its
 * message file with the value type, and its supported types with their value type. Each field
 * stays empty or zero when the key or value is absent.
 */
#pragma once
// An event source's registration as the tests read it back from
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>.

#include <windows.h>

#include <string>

struct EVENT_SOURCE_KEY {
    // False only when the key could not be opened for querying.
    bool bExists = false;
    DWORD dwFileType = 0, dwTypesType = 0, dwTypes = 0;
    std::wstring csFile; // EventMessageFile
};

inline EVENT_SOURCE_KEY ReadEventSourceKey(const wchar_t* pszSource) {
    EVENT_SOURCE_KEY key;
    const std::wstring csPath =
        std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + pszSource;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, csPath.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return key;
    key.bExists = true;
    wchar_t szFile[MAX_PATH] = {};
    // One character short of the buffer, so that the zeroed last character still ends a value
    // stored without its terminating null.
    DWORD cbFile = sizeof(szFile) - sizeof(wchar_t);
    RegQueryValueExW(hKey, L"EventMessageFile", nullptr, &key.dwFileType, reinterpret_cast<BYTE*>(szFile),
                     &cbFile);
    // A missing EventMessageFile leaves szFile all zeros, so csFile comes back empty.
    key.csFile = szFile;
    DWORD cbTypes = sizeof(key.dwTypes);
    RegQueryValueExW(hKey, L"TypesSupported", nullptr, &key.dwTypesType,
                     reinterpret_cast<BYTE*>(&key.dwTypes), &cbTypes);
    RegCloseKey(hKey);
    return key;
}
