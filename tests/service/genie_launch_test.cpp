// The browser launch: DNS flush, waiting for the web interface's name, the session search, and the
// command started in the user's session, with the modem model standing in for network and users.
#include "service_test_support.h"

#include "genie_launch.h"
#include "modem_model.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::wstring SystemCmd() {
    wchar_t szDir[MAX_PATH] = {};
    GetSystemDirectoryW(szDir, MAX_PATH);
    return std::wstring(szDir) + L"\\cmd.exe";
}

class GenieTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        m_pModem = std::make_unique<ModemModel>();
        m_pModem->Install();
        m_pModem->PlugIn(ModemModel::Mode::Network);
    }
    void TearDown() override {
        ServiceTest::TearDown();
        m_pModem.reset();
    }
    std::vector<std::wstring> CallsFrom(const std::wstring& first) const {
        std::vector<std::wstring> calls = m_pModem->Calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == first)
                return std::vector<std::wstring>(calls.begin() + i, calls.end());
        }
        return {};
    }
    std::unique_ptr<ModemModel> m_pModem;
};

void ExpectHiddenStartup(const STARTUPINFOW& s) {
    EXPECT_EQ(68u, s.cb);
    EXPECT_EQ(static_cast<DWORD>(STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK), s.dwFlags);
    EXPECT_EQ(0x81u, s.dwFlags);
    EXPECT_EQ(SW_HIDE, s.wShowWindow);
    EXPECT_EQ(nullptr, s.lpDesktop);
    EXPECT_EQ(nullptr, s.lpTitle);
    EXPECT_EQ(nullptr, s.hStdInput);
    EXPECT_EQ(nullptr, s.hStdOutput);
    EXPECT_EQ(nullptr, s.hStdError);
}

TEST_F(GenieTest, ResolvedNameOpensTheBrowserInTheUsersSession) {
    LogCapture log;
    StartGenie();
    EXPECT_EQ(
        (std::vector<std::wstring>{L"HOST IP: 192.168.8.1.", L"ACTION: iCount =0.",
                                   L"ACTION: Get the session ID.", L"ACTION: Duplicates an existing token.",
                                   L"ACTION: Create environment block.", L"ACTION: Start the genie."}),
        log.Lines());
    EXPECT_EQ((std::vector<std::wstring>{
                  L"CreateProcessW /c ipconfig /flushdns", L"WaitForSingleObject process INFINITE",
                  L"CloseHandle thread", L"CloseHandle process", L"WSAStartup 202",
                  L"gethostbyname kolvar.modem", L"WSACleanup", L"Sleep 5000", L"WTSQueryUserToken 0",
                  L"WTSQueryUserToken 1", L"DuplicateTokenEx token1", L"CreateEnvironmentBlock primary",
                  L"CreateProcessAsUserW /c start http://kolvar.modem/", L"DestroyEnvironmentBlock",
                  L"CloseHandle primary", L"CloseHandle token1"}),
              m_pModem->Calls());

    ASSERT_EQ(1u, m_pModem->FlushProcesses().size());
    ModemModel::UserProcess flush = m_pModem->FlushProcesses()[0];
    EXPECT_EQ(SystemCmd(), flush.application);
    EXPECT_EQ(0x10u, flush.flags);
    EXPECT_EQ(nullptr, flush.environment);
    EXPECT_TRUE(flush.currentDirectoryNull);
    ExpectHiddenStartup(flush.startup);

    ASSERT_EQ(1u, m_pModem->UserProcesses().size());
    ModemModel::UserProcess browser = m_pModem->UserProcesses()[0];
    EXPECT_EQ(L"primary", HandleKind(browser.token));
    EXPECT_EQ(SystemCmd(), browser.application);
    EXPECT_EQ(0x04000410u, browser.flags);
    EXPECT_NE(nullptr, browser.environment);
    EXPECT_EQ(std::vector<LPVOID>{browser.environment}, m_pModem->DestroyedEnvironments());
    EXPECT_TRUE(browser.currentDirectoryNull);
    ExpectHiddenStartup(browser.startup);

    // Only the browser command's handles stay open, for the stop control.
    EXPECT_EQ(L"process", HandleKind(g_GenieProcessInfo.hProcess));
    EXPECT_EQ(L"thread", HandleKind(g_GenieProcessInfo.hThread));
    EXPECT_EQ(2, m_pModem->OpenHandles());
}

TEST_F(GenieTest, LookupsRetryEveryTwoSecondsUpToThirtyTimes) {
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
        std::vector<DWORD> sleeps(c.nCount, 2000);
        sleeps.push_back(5000);
        EXPECT_EQ(sleeps, modem.Sleeps());
        EXPECT_EQ(c.bHostLine, log.Has(L"HOST IP: 192.168.8.1."));
        EXPECT_TRUE(log.Has(L"ACTION: iCount =" + std::to_wstring(c.nCount) + L"."));
        EXPECT_EQ(1u, modem.UserProcesses().size()) << "the launch goes on regardless";
    }
}

TEST_F(GenieTest, NoSocketsMeansNoLookupButStillALaunch) {
    m_pModem->failWsaStartup = WSASYSNOTREADY;
    LogCapture log;
    StartGenie();
    EXPECT_EQ(0, m_pModem->Lookups());
    EXPECT_EQ(std::vector<DWORD>{5000}, m_pModem->Sleeps());
    EXPECT_EQ(L"ACTION: Get the session ID.", log.Lines().front());
    EXPECT_EQ(std::vector<std::wstring>{}, CallsFrom(L"WSACleanup")) << "nothing to clean up";
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(GenieTest, LowestSessionWithAUserWins) {
    m_pModem->loggedOnSessions = {2, 1, 7};
    StartGenie();
    std::vector<std::wstring> calls = CallsFrom(L"WTSQueryUserToken 0");
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ((std::vector<std::wstring>{L"WTSQueryUserToken 0", L"WTSQueryUserToken 1",
                                         L"DuplicateTokenEx token1"}),
              std::vector<std::wstring>(calls.begin(), calls.begin() + 3));
}

TEST_F(GenieTest, FailuresAreReportedWithTheirCodeAndEverythingIsClosed) {
    const struct {
        const char* pszName;
        void (*pfnBreak)(ModemModel&);
        std::vector<std::wstring> tailLog;
        std::vector<std::wstring> tailCalls; // from the first session query on
    } cases[] = {
        {"nobody logged on",
         [](ModemModel& m) { m.loggedOnSessions.clear(); },
         {L"ACTION: Get the session ID.", L"ERROR: Failed to get the session ID for the error(1008)."},
         {L"WTSQueryUserToken 0", L"WTSQueryUserToken 1", L"WTSQueryUserToken 2", L"WTSQueryUserToken 3",
          L"WTSQueryUserToken 4", L"WTSQueryUserToken 5", L"WTSQueryUserToken 6", L"WTSQueryUserToken 7",
          L"WTSQueryUserToken 8", L"WTSQueryUserToken 9"}},
        {"token not duplicated",
         [](ModemModel& m) { m.failDuplicateToken = ERROR_ACCESS_DENIED; },
         {L"ACTION: Duplicates an existing token.", L"ERROR: Failed to duplicate token for the error(5)."},
         {L"WTSQueryUserToken 0", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1", L"CloseHandle token1"}},
        {"no environment",
         [](ModemModel& m) { m.failEnvironment = ERROR_NOT_ENOUGH_MEMORY; },
         {L"ACTION: Create environment block.",
          L"ERROR: Failed to create environment block for the error(8)."},
         {L"WTSQueryUserToken 0", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
          L"CreateEnvironmentBlock primary", L"CloseHandle primary", L"CloseHandle token1"}},
        {"command not started",
         [](ModemModel& m) { m.failUserProcess = ERROR_FILE_NOT_FOUND; },
         {L"ACTION: Start the genie.", L"ERROR: Failed to start the genie for the error(2)."},
         {L"WTSQueryUserToken 0", L"WTSQueryUserToken 1", L"DuplicateTokenEx token1",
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
        EXPECT_EQ(c.tailLog, std::vector<std::wstring>(lines.end() - c.tailLog.size(), lines.end()));
        std::vector<std::wstring> calls = modem.Calls();
        auto first = std::find(calls.begin(), calls.end(), L"WTSQueryUserToken 0");
        EXPECT_EQ(c.tailCalls, std::vector<std::wstring>(first, calls.end()));
        EXPECT_EQ(0, modem.OpenHandles());
        EXPECT_EQ(nullptr, g_GenieProcessInfo.hProcess);
    }
}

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

TEST_F(GenieTest, ASecondLaunchReleasesTheFirstOnesHandles) {
    StartGenie();
    HANDLE hFirstProcess = g_GenieProcessInfo.hProcess;
    StartGenie();
    EXPECT_NE(hFirstProcess, g_GenieProcessInfo.hProcess);
    EXPECT_EQ(2, m_pModem->OpenHandles()) << "only the latest command's two handles";
    std::vector<std::wstring> calls = m_pModem->Calls();
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ((std::vector<std::wstring>{
                  L"CreateEnvironmentBlock primary", L"CloseHandle thread", L"CloseHandle process",
                  L"CreateProcessAsUserW /c start http://kolvar.modem/", L"DestroyEnvironmentBlock",
                  L"CloseHandle primary", L"CloseHandle token1"}),
              std::vector<std::wstring>(calls.end() - 7, calls.end()));
}

UINT WINAPI SystemDirectoryRefused(LPWSTR, UINT) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}
UINT WINAPI SystemDirectoryTooLong(LPWSTR pszBuffer, UINT cchBuffer) {
    if (cchBuffer > 0)
        pszBuffer[0] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return MAX_PATH + 40; // the size it would need
}
UINT WINAPI SystemDirectoryNoRoomForCmd(LPWSTR pszBuffer, UINT cchBuffer) {
    std::wstring dir = L"C:\\" + std::wstring(MAX_PATH - 8, L'W');
    wcsncpy(pszBuffer, dir.c_str(), cchBuffer);
    SetLastError(ERROR_SUCCESS);
    return static_cast<UINT>(dir.size());
}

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
        g_Platform.GetSystemDirectoryW = c.pfnSystemDirectory;
        LogCapture log;
        StartGenie();
        EXPECT_EQ(c.pszMessage, log.Lines().back());
        EXPECT_TRUE(modem.FlushProcesses().empty()) << "no cmd.exe from anywhere else";
        EXPECT_TRUE(modem.UserProcesses().empty());
        EXPECT_EQ(0, modem.OpenHandles());
        EXPECT_EQ(nullptr, g_GenieProcessInfo.hProcess);
    }
}

} // namespace
