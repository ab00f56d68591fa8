#pragma once
// The program's run: folders, Install.ini, log, Windows identity, then the one switch's row.
#include <string>

extern std::wstring g_csDRVPath;

// The body of wmain; returns the exit code (0 only when the framework can't be initialised).
int HalvorenMain(int argc, wchar_t** argv);
