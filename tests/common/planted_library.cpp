// Stands in for a DLL that someone put beside a program (a download folder) under the name of a
// Windows library: whenever a process loads it, it leaves "<its own path>.loaded" beside itself.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t szMark[MAX_PATH + 8] = {};
    const DWORD n = GetModuleFileNameW(hInstance, szMark, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return TRUE;
    wcscat_s(szMark, L".loaded");
    HANDLE hFile =
        CreateFileW(szMark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE)
        CloseHandle(hFile);
    return TRUE;
}
