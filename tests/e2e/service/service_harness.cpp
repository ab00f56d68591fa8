/*
 * Helpers that run the program as a child process and read the service's state back from the
 * service control manager and the registry. RunProgram runs one command to completion and returns
 * its exit code and captured output. QueryState, WaitForState and ServiceExists each open fresh
 * manager and service handles, so no handle is kept between calls. RemoveService uses them to stop
 * and delete any registration. SetSaveLog, LogFolder and LogPath switch the log and locate the
 * file the tests read.
 */
#include "service_harness.h"

#include <gtest/gtest.h>

#include <chrono>

namespace harness {

// Widens each character one by one and maps every '/' to '\\'. For example, "/tmp/b/a.exe" becomes
// "Z:\tmp\b\a.exe".
std::wstring WinPath(const char* pszUnixPath) {
    std::wstring path = L"Z:";
    for (const char* p = pszUnixPath; *p; ++p)
        path += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

RunResult RunProgram(const std::wstring& exe, const std::wstring& args) {
    RunResult result;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
        return result;
    // Only the write end is inheritable. Closing the parent's copy right after CreateProcessW lets
    // ReadFile report end of file once the child has closed its copy.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // For exe "Z:\a b\x.exe" and args "-install" the result is "\"Z:\a b\x.exe\" -install"; empty
    // args add no blank. data() gives the writable buffer CreateProcessW requires.
    std::wstring commandLine = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    PROCESS_INFORMATION pi = {};
    BOOL bStarted = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(hWrite);
    if (!bStarted) {
        CloseHandle(hRead);
        ADD_FAILURE() << "cannot start the program, error " << GetLastError();
        return result;
    }
    char buffer[512];
    DWORD dwRead = 0;
    // All output is read before waiting, so the child never blocks on a full pipe.
    while (ReadFile(hRead, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
        result.output.append(buffer, dwRead);
    CloseHandle(hRead);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
    GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

// Each field keeps its default when the manager, the service or the status query fails.
ServiceState QueryState() {
    ServiceState state;
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (hManager == nullptr)
        return state;
    SC_HANDLE hService = OpenServiceW(hManager, kServiceName, SERVICE_QUERY_STATUS);
    if (hService != nullptr) {
        SERVICE_STATUS_PROCESS status = {};
        DWORD cbNeeded = 0;
        if (QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                 sizeof(status), &cbNeeded)) {
            state.dwState = status.dwCurrentState;
            state.dwProcessId = status.dwProcessId;
            state.dwControlsAccepted = status.dwControlsAccepted;
        }
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return state;
}

bool ServiceExists() {
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (hManager == nullptr)
        return false;
    SC_HANDLE hService = OpenServiceW(hManager, kServiceName, SERVICE_QUERY_STATUS);
    if (hService != nullptr)
        CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return hService != nullptr;
}

long WaitForState(DWORD dwState, DWORD dwTimeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Elapsed time is taken before each query, so a state already reached returns 0. The
        // time-out is checked only after a query fails to match.
        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        if (QueryState().dwState == dwState)
            return elapsed;
        if (elapsed > static_cast<long>(dwTimeoutMs))
            return -1;
        Sleep(10);
    }
}

// The stop is attempted first; if it is accepted, the helper waits up to 30 s. Deletion can
// complete later, so the function polls up to 500 times, 10 ms apart, until the service no longer
// opens.
void RemoveService() {
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (hManager == nullptr)
        return;
    SC_HANDLE hService = OpenServiceW(hManager, kServiceName, SERVICE_ALL_ACCESS);
    if (hService != nullptr) {
        SERVICE_STATUS status = {};
        if (ControlService(hService, SERVICE_CONTROL_STOP, &status))
            WaitForState(SERVICE_STOPPED, 30000);
        DeleteService(hService);
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    for (int i = 0; i < 500 && ServiceExists(); ++i)
        Sleep(10);
}

void SetSaveLog(const DWORD* pdwValue) {
    HKEY hKey = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit registry view whatever this process's bitness. A failed
    // ASSERT returns early, and the value is left unchanged.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane", 0, nullptr, 0,
                                             KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &hKey, nullptr));
    if (pdwValue != nullptr)
        RegSetValueExW(hKey, L"SaveLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(pdwValue),
                       sizeof(DWORD));
    else
        RegDeleteValueW(hKey, L"SaveLog");
    RegCloseKey(hKey);
}

// The common application data folder is %ProgramData%; read from the environment, so that the
// harness needs no shell library.
std::wstring LogFolder() {
    wchar_t szCommonData[MAX_PATH] = {};
    // The result is used as it comes back, so a failed expansion yields a path that does not
    // exist.
    ExpandEnvironmentStringsW(L"%ProgramData%", szCommonData, MAX_PATH);
    return std::wstring(szCommonData) + L"\\Tolvane";
}

std::wstring LogPath() {
    return LogFolder() + L"\\Senquill.log";
}

} // namespace harness
