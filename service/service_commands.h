#pragma once
// Program entry and the four control-manager commands that install, start, stop and remove the
// service "Senquill" (which is this program).
#include <windows.h>

constexpr size_t kPathChars = 260;

extern wchar_t g_szModulePath[kPathChars];         // full path of this program
extern wchar_t g_szBinaryPathName[kPathChars];     // "\"<module path>\" -enable"; empty when it does not fit
extern wchar_t g_szServiceName[kPathChars];        // "Senquill": service and display name
extern wchar_t g_szServiceDescription[kPathChars]; // filled by InstallService just before use

// The whole program: returns the exit code (0 when a switch matched, -1 otherwise).
int SenquillMain(int argc, wchar_t** argv);

// First thing in a run: libraries loaded by name come only from the system folder, never from the
// current folder or the program's own (where the system has the call for it).
void RestrictLibrarySearch();

// Sets up the process before anything else runs; false when that is not possible.
bool InitAppFramework(HMODULE hModule, const wchar_t* pszCommandLine);

void InitServiceGlobals(int* pbDone);
void ExecuteCommand(const wchar_t* pszCommand, int* pbDone);

void BeginService();
void EndService();
void InstallService();
void UninstallService();
