#pragma once
// What the program sets up before it runs: its module handle, its command line, and a DLL search
// path without the current directory.
#include <windows.h>

struct APP_FRAMEWORK {
    HINSTANCE hInstance = nullptr;
    LPCWSTR pszCmdLine = nullptr;
    int nCmdShow = 0;
};

extern APP_FRAMEWORK g_App;

// False when the program's module handle or command line can't be had, or the DLL search path
// can't be made safe.
bool InitAppFramework(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPCWSTR pszCmdLine, int nCmdShow);
