// Whole stories with the simulated modem driving the real runtime: the service starts (its own
// ServiceMain and init thread), the modem's events are delivered to the control handler one at a
// time as the control manager would, and the outcome is read from the model and the service's log.
#include "modem_service_test.h"

#include "device_monitor.h"
#include "genie_launch.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ScenarioTest = ModemServiceTest;

TEST_F(ScenarioTest, PlugInEjectsSwitchesModeAndOpensOneBrowserInTheLowestSession) {
    // Sessions are listed out of order so the choice of the lowest one shows: the checks below
    // expect token1 to be duplicated once and session 2 never to be queried.
    m_pModem->loggedOnSessions = {2, 1};
    // The name fails two lookups before it resolves, so the log reports iCount =2 and the waits
    // include two 2000 ms sleeps.
    m_pModem->lookupsBeforeResolve = 2;
    StartService();
    // Calls recorded while the service starts are skipped in the printout, which begins at the
    // plug-in.
    size_t nCallsBefore = m_pModem->Calls().size();

    // The capture starts after StartService, so only lines from the plug-in onward are searched.
    LogCapture log;
    m_pModem->PlugIn(ModemModel::Mode::First);
    // The timing covers only event delivery. The model records the fixed waits instead of
    // sleeping, so this is the service's own work.
    auto start = std::chrono::steady_clock::now();
    int nEvents = DeliverEvents();
    double msElapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(ModemModel::Mode::Network, m_pModem->CurrentMode());
    // Vendor interface and CD-ROM arrive; then the CD-ROM leaves and the network interfaces arrive.
    EXPECT_EQ(5, nEvents);
    // Exactly one request is sent because the modem switched modes. The stuck-modem test, where no
    // switch happens, expects a second, plain request.
    ASSERT_EQ(1u, m_pModem->Requests().size());
    // Byte 31 tells this request apart from the flagged one that the FirstTimeReboot test checks.
    EXPECT_EQ(0xB1, m_pModem->Requests()[0].bytes[31]);
    ASSERT_EQ(1u, m_pModem->UserProcesses().size());
    EXPECT_EQ(L"/c start http://kolvar.modem/", m_pModem->UserProcesses()[0].commandLine);
    EXPECT_EQ(1u, CountCalls(L"DuplicateTokenEx token1"));
    EXPECT_EQ(0u, CountCalls(L"WTSQueryUserToken 2"));
    // The launched command's process handle stays in the global, and a later stop terminates it.
    EXPECT_EQ(L"process", HandleKind(g_GenieProcessInfo.hProcess));

    const wchar_t* expectedInOrder[] = {
        L"ACTION: Eject the CDROM.",
        L"ACTION: Queue the eject for the device worker.",
        L"ACTION: DoEjectCDROM.",
        L"ACTION: Send the stop unit command to "
        L"\\\\?\\USBSTOR#CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00#8&3D2B&0&0001#"
        L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}.",
        L"ERROR: Failed to CreateFile for CdromHandle.",
        L"ERROR: Failed due to an invalid status.",
        L"ACTION: Launch Browser Via RNDIS.",
        L"ACTION: Queue the genie for the device worker.",
        L"ACTION: Init the genie.",
        L"HOST IP: 192.168.8.1.",
        L"ACTION: iCount =2.",
        L"ACTION: Start the genie.",
    };
    // The expected lines are matched as an ordered subsequence. Each search starts at the previous
    // match, so other lines may come between them, but a reordering fails.
    std::vector<std::wstring> lines = log.Lines();
    auto at = lines.begin();
    for (const wchar_t* pszLine : expectedInOrder) {
        at = std::find(at, lines.end(), pszLine);
        ASSERT_NE(lines.end(), at) << "missing or out of order: "
                                   << testing::PrintToString(std::wstring(pszLine)) << "\n"
                                   << testing::PrintToString(JoinLines(lines));
    }

    // From the CD-ROM arrival to the browser command: the platform calls and the fixed waits.
    std::vector<std::wstring> calls = m_pModem->Calls();
    // The sum is one 15-second wait before the follow-up, one 2000 ms wait per failed lookup (two
    // here) and one 5000 ms wait. Changing lookupsBeforeResolve changes it.
    DWORD msWaits = 0;
    for (DWORD ms : m_pModem->Sleeps())
        msWaits += ms;
    EXPECT_EQ(15000u + 2 * 2000u + 5000u, msWaits);
    printf("calls from the CD-ROM arrival to the browser command:\n");
    // The printout is for reading only; nothing is asserted on the call list.
    for (size_t i = nCallsBefore; i < calls.size(); ++i)
        printf("  %ls\n", calls[i].c_str());
    printf("fixed waits (recorded, not slept): %lu ms; time the service itself took: %.1f ms\n",
           static_cast<unsigned long>(msWaits), msElapsed);
}

TEST_F(ScenarioTest, ModemStuckInFirstModeIsEjectedButNoBrowserOpens) {
    // INFINITE keeps the modem in First mode, so the follow-up request is also sent.
    m_pModem->msToSwitch = INFINITE;
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::First);
    DeliverEvents();
    EXPECT_EQ(ModemModel::Mode::First, m_pModem->CurrentMode());
    EXPECT_EQ(2u, m_pModem->Requests().size()) << "marked eject, then the plain one";
    EXPECT_TRUE(m_pModem->UserProcesses().empty());
}

TEST_F(ScenarioTest, PausedServiceStillEjectsAndOpensTheBrowser) {
    StartService();
    // The pause comes before the plug-in, to show that device events are still handled while
    // paused.
    ServiceCtrlHandlerEx(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
    m_pModem->PlugIn(ModemModel::Mode::First);
    DeliverEvents();
    EXPECT_EQ(1u, m_pModem->Requests().size());
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
    ServiceCtrlHandlerEx(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr);
    // Each control call adds exactly one reported state, in this order.
    EXPECT_EQ((std::vector<DWORD>{SERVICE_RUNNING, SERVICE_PAUSED, SERVICE_RUNNING}), ReportedStates());
}

TEST_F(ScenarioTest, ModemAlreadyPluggedInIsEjectedByTheInitThread) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    // TakeEvents drains the arrival events, so the service can find the device only through its
    // start-up detection.
    m_pModem->TakeEvents(); // arrived before the service ran: nobody heard them
    LogCapture log;
    // The checks that follow expect the eject to be finished when StartService returns.
    StartService();
    EXPECT_EQ(1u, m_pModem->Requests().size());
    EXPECT_TRUE(log.Has(L"ACTION: Detect the kolvar CDROM."));
    EXPECT_FALSE(log.Has(L"ACTION: Queue the eject for the device worker.")) << "no event, no worker";
    EXPECT_EQ(ModemModel::Mode::Network, m_pModem->CurrentMode());

    // Delivering the network arrivals produced by the switch is what opens the browser.
    DeliverEvents();
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(ScenarioTest, ModemArrivingInNetworkModeOpensTheBrowserWithoutEject) {
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::Network);
    DeliverEvents();
    EXPECT_TRUE(m_pModem->Requests().empty());
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(ScenarioTest, ResumeFromSleepSwallowsOneNetworkArrival) {
    m_pModem->PlugIn(ModemModel::Mode::Network);
    m_pModem->TakeEvents();
    StartService();

    // The resume sets g_bResumeFromSuspend, which makes the next network arrival be swallowed
    // instead of opening a browser.
    ServiceCtrlHandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr, nullptr);
    // After the resume the modem's interfaces come back.
    m_pModem->Unplug();
    m_pModem->PlugIn(ModemModel::Mode::Network);
    LogCapture log;
    DeliverEvents();
    // The swallowed arrival clears the flag, so only one arrival is lost.
    EXPECT_TRUE(log.Has(L"ACTION: Detect g_bResumeFromSuspend = FALSE."));
    EXPECT_FALSE(g_bResumeFromSuspend);
    EXPECT_TRUE(m_pModem->UserProcesses().empty());

    // Unplugged and plugged in again: the browser opens as usual.
    m_pModem->Unplug();
    // With the flag cleared, this arrival opens the browser as usual.
    m_pModem->PlugIn(ModemModel::Mode::Network);
    DeliverEvents();
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(ScenarioTest, FirstTimeRebootSendsOnlyTheFlaggedRequestAndRemovesTheFlag) {
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    // The value is written before the service starts, so the plug-in takes the flagged road.
    DWORD dwOne = 1;
    RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOne),
                   sizeof(dwOne));
    RegCloseKey(hKey);

    StartService();
    m_pModem->PlugIn(ModemModel::Mode::First);
    DeliverEvents();
    ASSERT_EQ(1u, m_pModem->Requests().size());
    EXPECT_EQ(0x1B, m_pModem->Requests()[0].bytes[30]);
    EXPECT_EQ(0xC1, m_pModem->Requests()[0].bytes[31]);
    // The flagged road has no 15-second follow-up wait.
    EXPECT_EQ(0u, CountCalls(L"Sleep 15000"));
    EXPECT_EQ(0u, CMRegistryGetFlag());
    // The flag is gone from the registry as a value, not just read back as zero.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, KEY_READ, &hKey));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(hKey, L"FirstTimeReboot", nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(hKey);
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(ScenarioTest, NameThatNeverResolvesStillLaunchesAfterThirtyLookups) {
    // The name never resolves, so the lookup loop stops at 30 tries with a 2000 ms sleep each and
    // still launches.
    m_pModem->lookupsBeforeResolve = 1000;
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::Network);
    LogCapture log;
    DeliverEvents();
    EXPECT_EQ(30, m_pModem->Lookups());
    EXPECT_EQ(30u, CountCalls(L"Sleep 2000"));
    EXPECT_TRUE(log.Has(L"ACTION: iCount =30."));
    EXPECT_EQ(1u, m_pModem->UserProcesses().size());
}

TEST_F(ScenarioTest, NobodyLoggedOnMeansNoBrowser) {
    m_pModem->loggedOnSessions.clear();
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::Network);
    LogCapture log;
    DeliverEvents();
    // The session lookup fails, and the launch stops there with the error logged.
    EXPECT_TRUE(log.Has(L"ERROR: Failed to get the session ID for the error(1008)."));
    EXPECT_TRUE(m_pModem->UserProcesses().empty());
    // No process handle is stored when the launch never started.
    EXPECT_EQ(nullptr, g_GenieProcessInfo.hProcess);

    // A stop then terminates nothing.
    ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    // With no stored handle, the stop has nothing to terminate.
    EXPECT_TRUE(m_pModem->Terminated().empty());
}

TEST_F(ScenarioTest, StopAfterALaunchTerminatesTheRecordedCommand) {
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::Network);
    DeliverEvents();
    // The handle is kept before the stop so the test can check that this handle was terminated.
    HANDLE hCommand = g_GenieProcessInfo.hProcess;
    ASSERT_EQ(L"process", HandleKind(hCommand));

    ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(std::vector<HANDLE>{hCommand}, m_pModem->Terminated());
    // Termination is the last platform call the stop makes.
    EXPECT_EQ(L"TerminateProcess process 0", m_pModem->Calls().back());
    // A stop reports SERVICE_STOPPED straight after running, with no other state between them.
    EXPECT_EQ((std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOPPED}), ReportedStates());
}

} // namespace
