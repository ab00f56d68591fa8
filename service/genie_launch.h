#pragma once
// Opening the modem's web interface in the logged-on user's browser ("the genie"): flush the DNS
// cache, wait for the web interface's host name, then start "cmd.exe /c start http://<host>/" in
// the session of a user: an active one if there is one, else any other with a user.
#include <windows.h>

constexpr int kHostLookupAttempts = 30;
constexpr DWORD kHostLookupPauseMs = 2000;
constexpr DWORD kSessionSearchPauseMs = 5000;

// Process and thread handles of the last browser command; the stop control terminates it.
extern PROCESS_INFORMATION g_GenieProcessInfo;

void StartGenie();

// Full path of cmd.exe in the system folder; false, with the last error set, when it cannot be built.
bool GetCommandInterpreterPath(wchar_t (&szPath)[MAX_PATH]);
