#include "app_framework.h"

APP_FRAMEWORK g_App;

bool InitAppFramework(HINSTANCE hInstance, HINSTANCE, LPCWSTR pszCmdLine, int nCmdShow) {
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
