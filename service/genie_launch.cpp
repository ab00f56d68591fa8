#include "genie_launch.h"
#include "modem_identity.h"
#include "platform.h"
#include "service_log.h"
#include "device_work.h"
#include "service_events.h"

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

PROCESS_INFORMATION g_GenieProcessInfo = {};

namespace {

constexpr char kWebHost[] = DEVICE_WEB_HOST;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF; // no session attached to the console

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

// The sessions that exist, in the order to try them: those a user is at (active) first, then the
// others (disconnected, at the logon screen), each group lowest ID first. Session IDs keep growing
// while the machine runs, so there is no upper bound. False, with the error, when they can't be listed.
bool SessionsToTry(std::vector<DWORD>& sessions, DWORD& dwError) {
    WTS_SESSION_INFOW* pInfo = nullptr;
    DWORD nCount = 0;
    if (!g_Platform.WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &pInfo, &nCount)) {
        dwError = ::GetLastError();
        return false;
    }
    std::vector<std::pair<bool, DWORD>> order; // (not active, ID): sorts the active ones first
    for (DWORD i = 0; pInfo != nullptr && i < nCount; ++i)
        order.push_back({pInfo[i].State != WTSActive, pInfo[i].SessionId});
    if (pInfo != nullptr)
        g_Platform.WTSFreeMemory(pInfo);
    std::sort(order.begin(), order.end());
    sessions.clear();
    for (const auto& entry : order)
        sessions.push_back(entry.second);
    // Windows always lists at least the services' session 0; a listing without any session (Wine
    // gives one) leaves the session attached to the console, if there is one.
    if (sessions.empty()) {
        DWORD dwConsole = g_Platform.WTSGetActiveConsoleSessionId();
        if (dwConsole != kNoConsoleSession)
            sessions.push_back(dwConsole);
    }
    return true;
}

// The token of the first session in SessionsToTry order that has a user; null, with the error of
// the listing or of the last session asked, when there is none.
HANDLE UserTokenOfFirstSession(DWORD& dwError, DWORD& dwFound) {
    std::vector<DWORD> sessions;
    if (!SessionsToTry(sessions, dwError))
        return nullptr;
    dwError = ERROR_NO_TOKEN; // what a session without a user answers, for an empty list too
    for (DWORD dwSession : sessions) {
        HANDLE hToken = nullptr;
        if (g_Platform.WTSQueryUserToken(dwSession, &hToken)) {
            dwFound = dwSession;
            return hToken;
        }
        dwError = ::GetLastError();
    }
    return nullptr;
}

// False when the service began stopping during the lookups.
bool WaitForWebHost() {
    WSADATA stWsa = {};
    if (g_Platform.WSAStartup(MAKEWORD(2, 2), &stWsa) != 0)
        return true;
    bool bGoOn = true;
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
        if (!WaitUnlessStopping(kHostLookupPauseMs)) {
            bGoOn = false;
            break;
        }
        ++iCount;
    }
    CMWriteLog(L"ACTION: iCount =%d.\r\n", iCount);
    g_Platform.WSACleanup();
    return bGoOn;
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
    // A stop during either wait skips the launch.
    if (!WaitForWebHost() || !WaitUnlessStopping(kSessionSearchPauseMs))
        return;

    CMWriteLog(L"ACTION: Get the session ID.\r\n");
    DWORD dwError = ERROR_SUCCESS;
    DWORD dwSession = 0;
    HANDLE hUserToken = UserTokenOfFirstSession(dwError, dwSession);
    if (hUserToken == nullptr) {
        CMWriteLog(L"ERROR: Failed to get the session ID for the error(%d).\r\n", dwError);
        ReportNoUserSession(dwError);
        return;
    }

    CMWriteLog(L"ACTION: Duplicates an existing token.\r\n");
    HANDLE hPrimaryToken = nullptr;
    if (!g_Platform.DuplicateTokenEx(hUserToken, MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                                     TokenPrimary, &hPrimaryToken)) {
        dwError = ::GetLastError();
        g_Platform.CloseHandle(hUserToken);
        CMWriteLog(L"ERROR: Failed to duplicate token for the error(%d).\r\n", dwError);
        ReportLaunchFailed(L"taking the user's token", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Create environment block.\r\n");
    void* pEnvironment = nullptr;
    if (!g_Platform.CreateEnvironmentBlock(&pEnvironment, hPrimaryToken, FALSE)) {
        dwError = ::GetLastError();
        g_Platform.CloseHandle(hPrimaryToken);
        g_Platform.CloseHandle(hUserToken);
        CMWriteLog(L"ERROR: Failed to create environment block for the error(%d).\r\n", dwError);
        ReportLaunchFailed(L"making the user's environment", dwError);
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
    // The user's interactive desktop: without a name the command would inherit the service's own
    // window station, where nothing is seen and a browser may fail to start at all.
    wchar_t szDesktop[] = L"winsta0\\default";
    stStartup.lpDesktop = szDesktop;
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
    if (!bStarted) {
        CMWriteLog(L"ERROR: Failed to start the genie for the error(%d).\r\n", dwError);
        ReportLaunchFailed(L"starting the browser command in the user's session", dwError);
    } else {
        ReportBrowserOpened(dwSession);
    }
}
