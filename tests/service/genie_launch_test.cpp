// The browser launch: DNS flush, waiting for the web interface's name, the session search, and the
// command started in the user's session, with the modem model standing in for network and users.
#include "service_test_support.h"

#include "genie_launch.h"
#include "modem_model.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Builds the cmd.exe path that both launched processes are expected to name, from the real system
// directory. The return value is not checked, so a failed query would leave the buffer empty and
// give just "\cmd.exe".
std::wstring SystemCmd() {
    wchar_t szDir[MAX_PATH] = {};
    GetSystemDirectoryW(szDir, MAX_PATH);
    return std::wstring(szDir) + L"\\cmd.exe";
}

// Fixture whose model plays the network, the sessions and the process calls. The first test's
// expected calls show what that model gives by default: a name that resolves, and session 1 with a
// user whose token is "token1".
class GenieTest : public ServiceTest {
  protected:
    // The base setup runs first. The model is then installed before it is plugged in, in Network
    // mode.
    void SetUp() override {
        ServiceTest::SetUp();
        m_pModem = std::make_unique<ModemModel>();
        m_pModem->Install();
        m_pModem->PlugIn(ModemModel::Mode::Network);
    }
    // The model is released only after the base teardown has run, so anything that teardown calls
    // still reaches the installed model.
    void TearDown() override {
        ServiceTest::TearDown();
        m_pModem.reset();
    }
    // Returns the recorded calls from the first exact match of `first` to the end, or an empty
    // vector if it never occurred. For example, {Sleep 2000, WSACleanup, Sleep 5000} with
    // "WSACleanup" gives {WSACleanup, Sleep 5000}. An empty result proves a call was never made.
    std::vector<std::wstring> CallsFrom(const std::wstring& first) const {
        std::vector<std::wstring> calls = m_pModem->Calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == first)
                return std::vector<std::wstring>(calls.begin() + i, calls.end());
        }
        return {};
    }
    // The fixture's own model. Tests that loop over cases build a local ModemModel for each case
    // instead.
    std::unique_ptr<ModemModel> m_pModem;
};

// The desktop is checked by name, as it was at the call.
void ExpectHiddenStartup(const STARTUPINFOW& s) {
    // Checks the STARTUPINFOW fields that the flush and the browser command share: a fixed cb, a
    // hidden window, no title and no standard handles. lpDesktop is left to the caller, because
    // the two launches differ there.
    EXPECT_EQ(68u, s.cb);
    EXPECT_EQ(static_cast<DWORD>(STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK), s.dwFlags);
    // The same flag set as the line above, pinned as a literal, so any added or dropped flag
    // changes the raw value and is caught.
    EXPECT_EQ(0x81u, s.dwFlags);
    EXPECT_EQ(SW_HIDE, s.wShowWindow);
    EXPECT_EQ(nullptr, s.lpTitle);
    EXPECT_EQ(nullptr, s.hStdInput);
    EXPECT_EQ(nullptr, s.hStdOutput);
    EXPECT_EQ(nullptr, s.hStdError);
}

// The whole success path, checked call by call: flush, lookup, fixed wait, session, token,
// environment, user process, then release in reverse order of acquisition.
TEST_F(GenieTest, ResolvedNameOpensTheBrowserInTheUsersSession) {
    LogCapture log;
    StartGenie();
    // "iCount =0" means the first lookup succeeded, so no retry was counted.
    EXPECT_EQ(
        (std::vector<std::wstring>{L"HOST IP: 192.168.8.1.", L"ACTION: iCount =0.",
                                   L"ACTION: Get the session ID.", L"ACTION: Duplicates an existing token.",
                                   L"ACTION: Create environment block.", L"ACTION: Start the genie."}),
        log.Lines());
    // The order carries rules. The flush is waited for and its handles closed before sockets
    // start. The 5000 ms sleep follows WSACleanup. The session list is freed before any token is
    // asked for. The environment, primary token and session token are released after the user
    // process starts.
    EXPECT_EQ((std::vector<std::wstring>{
                  L"CreateProcessW /c ipconfig /flushdns", L"WaitForSingleObject process INFINITE",
                  L"CloseHandle thread", L"CloseHandle process", L"WSAStartup 202",
                  L"gethostbyname kolvar.modem", L"WSACleanup", L"Sleep 5000", L"WTSEnumerateSessionsW",
                  L"WTSFreeMemory", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
                  L"CreateEnvironmentBlock primary", L"CreateProcessAsUserW /c start http://kolvar.modem/",
                  L"DestroyEnvironmentBlock", L"CloseHandle primary", L"CloseHandle token1"}),
              m_pModem->Calls());

    // The flush is started with CreateProcessW under the service's own identity: no environment
    // block and no current directory.
    ASSERT_EQ(1u, m_pModem->FlushProcesses().size());
    ModemModel::UserProcess flush = m_pModem->FlushProcesses()[0];
    EXPECT_EQ(SystemCmd(), flush.application);
    EXPECT_EQ(0x10u, flush.flags);
    EXPECT_EQ(nullptr, flush.environment);
    EXPECT_TRUE(flush.currentDirectoryNull);
    ExpectHiddenStartup(flush.startup);
    EXPECT_EQ(nullptr, flush.startup.lpDesktop) << "the flush stays without a desktop";

    ASSERT_EQ(1u, m_pModem->UserProcesses().size());
    ModemModel::UserProcess browser = m_pModem->UserProcesses()[0];
    // The browser runs under the duplicated "primary" token, not under token1 as returned for the
    // session.
    EXPECT_EQ(L"primary", HandleKind(browser.token));
    EXPECT_EQ(SystemCmd(), browser.application);
    EXPECT_EQ(0x04000410u, browser.flags);
    EXPECT_NE(nullptr, browser.environment);
    // The exact block handed to the process is the one destroyed, and only once.
    EXPECT_EQ(std::vector<LPVOID>{browser.environment}, m_pModem->DestroyedEnvironments());
    EXPECT_TRUE(browser.currentDirectoryNull);
    ExpectHiddenStartup(browser.startup);
    // On the user's interactive desktop, not the service's invisible one it would inherit.
    EXPECT_EQ(L"winsta0\\default", browser.desktop);

    // Only the browser command's handles stay open, for the stop control.
    EXPECT_EQ(L"process", HandleKind(g_GenieProcessInfo.hProcess));
    EXPECT_EQ(L"thread", HandleKind(g_GenieProcessInfo.hThread));
    // Two means the flush handles, both tokens and the session list were all closed; only
    // g_GenieProcessInfo's pair remains.
    EXPECT_EQ(2, m_pModem->OpenHandles());
}

// Lookups are capped at 30 attempts, with a 2000 ms sleep after each failed one and none after a
// success. The 5000 ms wait always follows.
TEST_F(GenieTest, LookupsRetryEveryTwoSecondsUpToThirtyTimes) {
    // nFailures is the number of lookups that fail before the name resolves. nLookups is the
    // expected number of attempts. nCount is the logged iCount, which equals the number of 2000 ms
    // sleeps. bHostLine says whether the address is logged.
    const struct {
        const char* pszName;
        int nFailures;
        bool bIpv6;
        int nLookups;
        int nCount;
        bool bHostLine;
    } cases[] = {
        {"after three failures", 3, false, 4, 3, true},
        {"on the last attempt", 29, false, 30, 29, true},
        {"never", 1000, false, 30, 30, false},
        {"only to a non-IPv4 address", 0, true, 30, 30, false},
    };
    // Traced through the table: 3 failures give 4 lookups, sleeps {2000 ×3, 5000} and iCount 3. 29
    // failures give 30 lookups with 29 sleeps, since the 30th attempt succeeds. 1000 failures stop
    // at 30 lookups, 30 sleeps and no HOST line. An IPv6-only answer counts as a failure on every
    // attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ModemModel modem;
        modem.Install();
        modem.PlugIn(ModemModel::Mode::Network);
        modem.lookupsBeforeResolve = c.nFailures;
        modem.resolveToIpv6 = c.bIpv6;
        LogCapture log;
        StartGenie();
        EXPECT_EQ(c.nLookups, modem.Lookups());
        // For nCount 3 this builds {2000, 2000, 2000, 5000}.
        std::vector<DWORD> sleeps(c.nCount, 2000);
        sleeps.push_back(5000);
        EXPECT_EQ(sleeps, modem.Sleeps());
        EXPECT_EQ(c.bHostLine, log.Has(L"HOST IP: 192.168.8.1."));
        EXPECT_TRUE(log.Has(L"ACTION: iCount =" + std::to_wstring(c.nCount) + L"."));
        EXPECT_EQ(1u, modem.UserProcesses().size()) << "the launch goes on regardless";
    }
}

// A failed WSAStartup skips the lookups, their retries and the HOST and iCount lines entirely.
// Only the fixed 5000 ms wait remains, and the launch continues.
TEST_F(GenieTest, NoSocketsMeansNoLookupButStillALaunch) {
    m_pModem->failWsaStartup = WSASYSNOTREADY;
    LogCapture log;
    StartGenie();
    EXPECT_EQ(0, m_pModem->Lookups());
    EXPECT_EQ(std::vector<DWORD>{5000}, m_pModem->Sleeps());
    EXPECT_EQ(L"ACTION: Get the session ID.", log.Lines().front());
    // WSACleanup is called only when WSAStartup succeeded.
    EXPECT_EQ(std::vector<std::wstring>{}, CallsFrom(L"WSACleanup")) << "nothing to clean up";
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

// Session choice: the lowest-numbered active session with a user comes first. Then every listed
// session is tried in ascending order, whatever the listing order, until one yields a token. An
// empty list falls back to the console session.
TEST_F(GenieTest, AnActiveSessionWinsThenAnyOtherWithAUserLowestFirst) {
    using Sessions = std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>>;
    const struct {
        const char* pszName;
        Sessions listed;                // as the system lists them
        std::set<DWORD> users;          // sessions with a user
        DWORD dwFailList;               // the listing fails with this
        bool bEmptyList;                // the listing has no session at all
        DWORD dwConsole;                // the console's session
        std::vector<std::wstring> tail; // calls from the listing on, up to the token used or the end
        const wchar_t* pszFailure;
    } cases[] = {
        {"only session 1 active",
         {{0, WTSDisconnected}, {1, WTSActive}},
         {1},
         0,
         false,
         1,
         {L"WTSQueryUserToken 1", L"DuplicateTokenEx token1"},
         nullptr},
        {"only session 12 active, after many logons",
         {{0, WTSDisconnected}, {12, WTSActive}, {65536, WTSListen}},
         {12},
         0,
         false,
         12,
         {L"WTSQueryUserToken 12", L"DuplicateTokenEx token12"},
         nullptr},
        {"session 1 disconnected, session 2 active",
         {{0, WTSDisconnected}, {1, WTSDisconnected}, {2, WTSActive}},
         {1, 2},
         0,
         false,
         2,
         {L"WTSQueryUserToken 2", L"DuplicateTokenEx token2"},
         nullptr},
        {"listed out of order, two active",
         {{7, WTSActive}, {0, WTSDisconnected}, {3, WTSActive}},
         {3, 7},
         0,
         false,
         3,
         {L"WTSQueryUserToken 3", L"DuplicateTokenEx token3"},
         nullptr},
        {"the active session has no user: the others, lowest first",
         {{0, WTSDisconnected}, {4, WTSActive}, {9, WTSDisconnected}, {2, WTSDisconnected}},
         {2, 9},
         0,
         false,
         4,
         {L"WTSQueryUserToken 4", L"WTSQueryUserToken 0", L"WTSQueryUserToken 2", L"DuplicateTokenEx token2"},
         nullptr},
        {"none with a user",
         {{0, WTSDisconnected}, {1, WTSConnected}, {65536, WTSListen}},
         {},
         0,
         false,
         1,
         {L"WTSQueryUserToken 0", L"WTSQueryUserToken 1", L"WTSQueryUserToken 65536"},
         L"ERROR: Failed to get the session ID for the error(1008)."},
        {"no session list",
         {},
         {1},
         ERROR_ACCESS_DENIED,
         false,
         1,
         {},
         L"ERROR: Failed to get the session ID for the error(5)."},
        {"an empty list: the console's session",
         {},
         {1},
         0,
         true,
         1,
         {L"WTSGetActiveConsoleSessionId", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1"},
         nullptr},
        {"an empty list and no console session",
         {},
         {1},
         0,
         true,
         0xFFFFFFFF,
         {L"WTSGetActiveConsoleSessionId"},
         L"ERROR: Failed to get the session ID for the error(1008)."},
    };
    // In "the active session has no user", session 4 is asked first, then 0 and 2 in ascending
    // order; 9 is never reached because 2 has a user. In "none with a user" there is no user at
    // all, so 0, 1 and 65536 are all asked and the error is logged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetServiceState();
        ModemModel modem;
        modem.Install();
        modem.PlugIn(ModemModel::Mode::Network);
        modem.sessions = c.listed;
        modem.loggedOnSessions = c.users;
        modem.failEnumerateSessions = c.dwFailList;
        modem.emptySessionList = c.bEmptyList;
        modem.consoleSession = c.dwConsole;
        LogCapture log;
        StartGenie();

        std::vector<std::wstring> calls = modem.Calls();
        // Every case, even a failing listing, must reach WTSEnumerateSessionsW.
        auto at = std::find(calls.begin(), calls.end(), L"WTSEnumerateSessionsW");
        ASSERT_NE(calls.end(), at);
        ++at;
        // WTSFreeMemory is expected only when a non-empty list was returned. A failed or empty
        // listing has nothing to free, and its tail starts right after the listing.
        if (c.dwFailList == 0 && !c.bEmptyList) {
            ASSERT_NE(calls.end(), at);
            EXPECT_EQ(L"WTSFreeMemory", *at) << "the list is freed before any session is asked";
            ++at;
        }
        // Calls after the expected tail are cut off, so each case checks only the calls up to the
        // token it used. A shorter actual tail still fails the comparison.
        std::vector<std::wstring> tail(at, calls.end());
        if (tail.size() > c.tail.size())
            tail.resize(c.tail.size());
        EXPECT_EQ(c.tail, tail);
        if (c.pszFailure != nullptr) {
            EXPECT_EQ(c.pszFailure, log.Lines().back());
            EXPECT_TRUE(modem.UserProcesses().empty());
        } else {
            ASSERT_EQ(1u, modem.UserProcesses().size());
            EXPECT_EQ(L"primary", HandleKind(modem.UserProcesses()[0].token));
        }
        // On failure, the list and every token must be closed, leaving zero handles. On success,
        // only the browser command's process and thread handles remain.
        EXPECT_EQ(c.pszFailure != nullptr ? 0 : 2, modem.OpenHandles()) << "list and tokens released";
    }
}

// Each breakage stops the launch at its own step and logs its code. Whatever was acquired before
// that step is released in reverse order, and no process info is kept.
TEST_F(GenieTest, FailuresAreReportedWithTheirCodeAndEverythingIsClosed) {
    const struct {
        const char* pszName;
        // Alters the freshly plugged-in model so that exactly one step fails.
        void (*pfnBreak)(ModemModel&);
        std::vector<std::wstring> tailLog;
        std::vector<std::wstring> tailCalls; // from the session listing on
    } cases[] = {
        {"nobody logged on",
         [](ModemModel& m) { m.loggedOnSessions.clear(); },
         {L"ACTION: Get the session ID.", L"ERROR: Failed to get the session ID for the error(1008)."},
         {L"WTSEnumerateSessionsW", L"WTSFreeMemory", L"WTSQueryUserToken 0"}},
        {"token not duplicated",
         [](ModemModel& m) { m.failDuplicateToken = ERROR_ACCESS_DENIED; },
         {L"ACTION: Duplicates an existing token.", L"ERROR: Failed to duplicate token for the error(5)."},
         {L"WTSEnumerateSessionsW", L"WTSFreeMemory", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
          L"CloseHandle token1"}},
        {"no environment",
         [](ModemModel& m) { m.failEnvironment = ERROR_NOT_ENOUGH_MEMORY; },
         {L"ACTION: Create environment block.",
          L"ERROR: Failed to create environment block for the error(8)."},
         {L"WTSEnumerateSessionsW", L"WTSFreeMemory", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
          L"CreateEnvironmentBlock primary", L"CloseHandle primary", L"CloseHandle token1"}},
        {"command not started",
         [](ModemModel& m) { m.failUserProcess = ERROR_FILE_NOT_FOUND; },
         {L"ACTION: Start the genie.", L"ERROR: Failed to start the genie for the error(2)."},
         {L"WTSEnumerateSessionsW", L"WTSFreeMemory", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
          L"CreateEnvironmentBlock primary", L"CreateProcessAsUserW /c start http://kolvar.modem/",
          L"DestroyEnvironmentBlock", L"CloseHandle primary", L"CloseHandle token1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetServiceState();
        ModemModel modem;
        modem.Install();
        modem.PlugIn(ModemModel::Mode::Network);
        c.pfnBreak(modem);
        LogCapture log;
        StartGenie();
        std::vector<std::wstring> lines = log.Lines();
        ASSERT_GE(lines.size(), c.tailLog.size());
        // Only the last log lines are compared, because the earlier lookup lines do not depend on
        // the case.
        EXPECT_EQ(c.tailLog, std::vector<std::wstring>(lines.end() - c.tailLog.size(), lines.end()));
        std::vector<std::wstring> calls = modem.Calls();
        auto first = std::find(calls.begin(), calls.end(), L"WTSEnumerateSessionsW");
        // Here, unlike the session test, the calls from the listing to the end must match exactly,
        // so any extra release or call fails.
        EXPECT_EQ(c.tailCalls, std::vector<std::wstring>(first, calls.end()));
        EXPECT_EQ(0, modem.OpenHandles());
        EXPECT_EQ(nullptr, g_GenieProcessInfo.hProcess);
    }
}

// When the flush process cannot be created, there is nothing to wait for or close. WSAStartup
// follows directly, and the lookup still runs and logs the address.
TEST_F(GenieTest, FailedFlushIsNotWaitedFor) {
    m_pModem->failFlushProcess = ERROR_FILE_NOT_FOUND;
    LogCapture log;
    StartGenie();
    std::vector<std::wstring> calls = m_pModem->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(L"CreateProcessW /c ipconfig /flushdns", calls[0]);
    EXPECT_EQ(L"WSAStartup 202", calls[1]);
    EXPECT_EQ(L"HOST IP: 192.168.8.1.", log.Lines().front());
}

// A new launch closes the previous command's thread and then its process handle. This happens
// after the new environment block is built and before the new command starts, so the open-handle
// count stays at two.
TEST_F(GenieTest, ASecondLaunchReleasesTheFirstOnesHandles) {
    StartGenie();
    HANDLE hFirstProcess = g_GenieProcessInfo.hProcess;
    StartGenie();
    EXPECT_NE(hFirstProcess, g_GenieProcessInfo.hProcess);
    EXPECT_EQ(2, m_pModem->OpenHandles()) << "only the latest command's two handles";
    std::vector<std::wstring> calls = m_pModem->Calls();
    // The expected tail below has seven calls.
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ((std::vector<std::wstring>{
                  L"CreateEnvironmentBlock primary", L"CloseHandle thread", L"CloseHandle process",
                  L"CreateProcessAsUserW /c start http://kolvar.modem/", L"DestroyEnvironmentBlock",
                  L"CloseHandle primary", L"CloseHandle token1"}),
              std::vector<std::wstring>(calls.end() - 7, calls.end()));
}

// Stands in for a refused query: a zero return with last error 5, which the launch reports as is.
UINT WINAPI SystemDirectoryRefused(LPWSTR, UINT) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}
// Returns a required size larger than MAX_PATH. By the GetSystemDirectoryW contract, that means
// the buffer was too small, even though the last error is success.
UINT WINAPI SystemDirectoryTooLong(LPWSTR pszBuffer, UINT cchBuffer) {
    if (cchBuffer > 0)
        pszBuffer[0] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return MAX_PATH + 40; // the size it would need
}
// The folder is 3 + (MAX_PATH − 8) characters: 255 when MAX_PATH is 260. It fits in the buffer,
// but adding "\cmd.exe" (8 more) would need 263 characters plus the terminator.
UINT WINAPI SystemDirectoryNoRoomForCmd(LPWSTR pszBuffer, UINT cchBuffer) {
    std::wstring dir = L"C:\\" + std::wstring(MAX_PATH - 8, L'W');
    wcsncpy(pszBuffer, dir.c_str(), cchBuffer);
    SetLastError(ERROR_SUCCESS);
    return static_cast<UINT>(dir.size());
}

// All three ways of not getting a usable system folder must stop both the flush and the browser
// command, and must log the start failure with the expected code.
TEST_F(GenieTest, WithoutTheSystemFolderNothingStartsAndTheReasonIsReported) {
    const struct {
        const char* pszName;
        decltype(g_Platform.GetSystemDirectoryW) pfnSystemDirectory;
        const wchar_t* pszMessage;
    } cases[] = {
        {"query refused", SystemDirectoryRefused, L"ERROR: Failed to start the genie for the error(5)."},
        {"folder longer than a path", SystemDirectoryTooLong,
         L"ERROR: Failed to start the genie for the error(122)."},
        {"no room for cmd.exe", SystemDirectoryNoRoomForCmd,
         L"ERROR: Failed to start the genie for the error(122)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetServiceState();
        ModemModel modem;
        modem.Install();
        modem.PlugIn(ModemModel::Mode::Network);
        // Replaces the platform's system-directory call for this case only through the global
        // hook; the launch code reads it from there.
        g_Platform.GetSystemDirectoryW = c.pfnSystemDirectory;
        LogCapture log;
        StartGenie();
        EXPECT_EQ(c.pszMessage, log.Lines().back());
        EXPECT_TRUE(modem.FlushProcesses().empty()) << "no cmd.exe from anywhere else";
        EXPECT_TRUE(modem.UserProcesses().empty());
        // Nothing was opened, and no process info is left over from a previous case.
        EXPECT_EQ(0, modem.OpenHandles());
        EXPECT_EQ(nullptr, g_GenieProcessInfo.hProcess);
    }
}

} // namespace
