#include "genie_launch.h"
#include "modem_identity.h"
#include "platform.h"
#include "service_log.h"

#include <cwchar>

PROCESS_INFORMATION g_GenieProcessInfo = {};

namespace {

constexpr char kWebHost[] = DEVICE_WEB_HOST;

STARTUPINFOW HiddenStartup() {
    STARTUPINFOW stStartup = {};
    stStartup.cb = sizeof(stStartup);
    stStartup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
    stStartup.wShowWindow = SW_HIDE;
    return stStartup;
}

void FlushDnsCache(const wchar_t* pszCmd) {
    // Writable: process creation may write into the command line.
    wchar_t szCommand[] = L"/c ipconfig /flushdns";
    STARTUPINFOW stStartup = HiddenStartup();
    PROCESS_INFORMATION stProcess = {};
    if (!g_Platform.CreateProcessW(pszCmd, szCommand, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                                   nullptr, &stStartup, &stProcess))
        return;
    g_Platform.WaitForSingleObject(stProcess.hProcess, INFINITE);
    g_Platform.CloseHandle(stProcess.hThread);
    g_Platform.CloseHandle(stProcess.hProcess);
}

void WaitForWebHost() {
    WSADATA stWsa = {};
    if (g_Platform.WSAStartup(MAKEWORD(2, 2), &stWsa) != 0)
        return;
    int iCount = 0;
    while (iCount < kHostLookupAttempts) {
        hostent* pHost = g_Platform.gethostbyname(kWebHost);
        if (pHost != nullptr && pHost->h_addrtype == AF_INET && pHost->h_addr_list != nullptr &&
            pHost->h_addr_list[0] != nullptr) {
            in_addr stAddress;
            memcpy(&stAddress, pHost->h_addr_list[0], sizeof(stAddress));
            const char* pszAddress = inet_ntoa(stAddress);
            wchar_t szAddress[16] = {};
            for (size_t i = 0; pszAddress != nullptr && i + 1 < 16 && pszAddress[i] != '\0'; ++i)
                szAddress[i] = static_cast<wchar_t>(static_cast<unsigned char>(pszAddress[i]));
            CMWriteLog(L"HOST IP: %s.\r\n", szAddress);
            break;
        }
        g_Platform.Sleep(kHostLookupPauseMs);
        ++iCount;
    }
    CMWriteLog(L"ACTION: iCount =%d.\r\n", iCount);
    g_Platform.WSACleanup();
}

} // namespace

bool GetCommandInterpreterPath(wchar_t (&szPath)[MAX_PATH]) {
    szPath[0] = L'\0';
    UINT n = g_Platform.GetSystemDirectoryW(szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        if (n != 0)
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        szPath[0] = L'\0';
        return false;
    }
    int m = _snwprintf(szPath + n, MAX_PATH - n, L"\\cmd.exe");
    if (m < 0 || static_cast<size_t>(m) >= MAX_PATH - n) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        szPath[0] = L'\0';
        return false;
    }
    return true;
}

void StartGenie() {
    // cmd.exe from the system folder only, never one that the current folder could supply.
    wchar_t szCmd[MAX_PATH];
    bool bHaveCmd = GetCommandInterpreterPath(szCmd);
    // Kept for the launch's failure message: the steps in between change the last error.
    DWORD dwPathError = bHaveCmd ? ERROR_SUCCESS : ::GetLastError();

    if (bHaveCmd)
        FlushDnsCache(szCmd);
    WaitForWebHost();
    g_Platform.Sleep(kSessionSearchPauseMs);

    CMWriteLog(L"ACTION: Get the session ID.\r\n");
    HANDLE hUserToken = nullptr;
    DWORD dwError = ERROR_SUCCESS;
    for (DWORD dwSession = 0; dwSession <= kHighestSessionId; ++dwSession) {
        if (g_Platform.WTSQueryUserToken(dwSession, &hUserToken))
            break;
        hUserToken = nullptr;
        dwError = ::GetLastError();
    }
    if (hUserToken == nullptr) {
        CMWriteLog(L"ERROR: Failed to get the session ID for the error(%d).\r\n", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Duplicates an existing token.\r\n");
    HANDLE hPrimaryToken = nullptr;
    if (!g_Platform.DuplicateTokenEx(hUserToken, MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                                     TokenPrimary, &hPrimaryToken)) {
        dwError = ::GetLastError();
        g_Platform.CloseHandle(hUserToken);
        CMWriteLog(L"ERROR: Failed to duplicate token for the error(%d).\r\n", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Create environment block.\r\n");
    void* pEnvironment = nullptr;
    if (!g_Platform.CreateEnvironmentBlock(&pEnvironment, hPrimaryToken, FALSE)) {
        dwError = ::GetLastError();
        g_Platform.CloseHandle(hPrimaryToken);
        g_Platform.CloseHandle(hUserToken);
        CMWriteLog(L"ERROR: Failed to create environment block for the error(%d).\r\n", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Start the genie.\r\n");
    // The earlier launch's command is no longer ours to track once a new one starts.
    if (g_GenieProcessInfo.hThread != nullptr)
        g_Platform.CloseHandle(g_GenieProcessInfo.hThread);
    if (g_GenieProcessInfo.hProcess != nullptr)
        g_Platform.CloseHandle(g_GenieProcessInfo.hProcess);
    g_GenieProcessInfo = {};

    wchar_t szCommand[] = L"/c start http://" DEVICE_WEB_HOST "/";
    STARTUPINFOW stStartup = HiddenStartup();
    BOOL bStarted = FALSE;
    if (bHaveCmd) {
        bStarted = g_Platform.CreateProcessAsUserW(hPrimaryToken, szCmd, szCommand, nullptr, nullptr, FALSE,
                                                   CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT |
                                                       CREATE_DEFAULT_ERROR_MODE,
                                                   pEnvironment, nullptr, &stStartup, &g_GenieProcessInfo);
        dwError = bStarted ? ERROR_SUCCESS : ::GetLastError();
    } else {
        dwError = dwPathError;
    }

    g_Platform.DestroyEnvironmentBlock(pEnvironment);
    g_Platform.CloseHandle(hPrimaryToken);
    g_Platform.CloseHandle(hUserToken);
    if (!bStarted)
        CMWriteLog(L"ERROR: Failed to start the genie for the error(%d).\r\n", dwError);
}
