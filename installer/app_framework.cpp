/*
 * Records the entry arguments in g_App once the DLL search path is narrowed, and limits library
 * loading to System32 through a run-time lookup of SetDefaultDllDirectories, skipped where
 * kernel32 does not export it.
 */
#include "app_framework.h"
#include "platform.h"

APP_FRAMEWORK g_App;

bool InitAppFramework(HINSTANCE hInstance, HINSTANCE, LPCWSTR pszCmdLine, int nCmdShow) {
    // Reset first, so any false return leaves g_App empty.
    g_App = APP_FRAMEWORK{};
    if (hInstance == nullptr || pszCmdLine == nullptr)
        return false;
    // Libraries loaded later must never come from the current directory.
    if (!SetDllDirectoryW(L""))
        return false;
    g_App.hInstance = hInstance;
    g_App.pszCmdLine = pszCmdLine;
    g_App.nCmdShow = nCmdShow;
    return true;
}

void RestrictLibrarySearch() {
    using PFN_SetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    auto pSetDefault = reinterpret_cast<PFN_SetDefaultDllDirectories>(reinterpret_cast<void*>(
        g_Platform.GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (pSetDefault != nullptr)
        pSetDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
