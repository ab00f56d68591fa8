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

// First thing in a run: libraries loaded by name come only from the system folder, never from the
// current folder or the program's own. Windows 7 without its loader update lacks the call, which is
// therefore looked up at run time; there the run goes on without it.
void RestrictLibrarySearch();

// False when the program's module handle or command line can't be had, or the DLL search path
// can't be made safe.
bool InitAppFramework(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPCWSTR pszCmdLine, int nCmdShow);
