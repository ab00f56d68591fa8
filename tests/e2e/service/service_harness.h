#pragma once
// What the black-box runs of Senquill.exe share: starting a program as a user would (full exit code,
// output through a pipe), and the service as Wine's real control manager sees it.
#include <windows.h>

#include <string>

namespace harness {

constexpr wchar_t kServiceName[] = L"Senquill";

// Wine shows the Unix root as drive Z:.
std::wstring WinPath(const char* pszUnixPath);

struct RunResult {
    DWORD dwExitCode = 0xDEADBEEF;
    std::string output;
};

// Starts the program with its output on a pipe and returns its full exit code and output.
RunResult RunProgram(const std::wstring& exe, const std::wstring& args);

struct ServiceState {
    DWORD dwState = 0; // 0: no such service
    DWORD dwProcessId = 0;
    DWORD dwControlsAccepted = 0;
};
ServiceState QueryState();
bool ServiceExists();

// Polls until the state is reached; returns the milliseconds it took, or -1 on time-out.
long WaitForState(DWORD dwState, DWORD dwTimeoutMs = 15000);

// Stops and deletes the service if it exists, whatever state it is in.
void RemoveService();

// The service's own log, as a support engineer switches it on: SaveLog in the 64-bit view, where
// "reg add ... /reg:64" puts it (removed when pdwValue is null), and where the log is written.
void SetSaveLog(const DWORD* pdwValue);
std::wstring LogFolder(); // the common application data folder's Tolvane
std::wstring LogPath();   // Senquill.log in it

} // namespace harness
