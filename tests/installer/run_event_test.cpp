#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "driver_remove.h"
#include "event_log_recorder.h"
#include "driver_store.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "run_event.h"
#include "run_flow.h"
#include "test_devices.h"

using namespace testsupport;

namespace {

// A driver folder with the given Install.ini, and a run of the program on it with one switch.
class RunEvent : public ::testing::Test {
  protected:
    void WriteIni(const std::string& text) { WriteBytes(m_dir / L"Install.ini", text); }
    void Run(const wchar_t* pszSwitch) {
        std::wstring csSwitch = pszSwitch, csFolder = m_dir.Path();
        wchar_t arg0[] = L"Halvoren.exe";
        wchar_t* argv[] = {arg0, csSwitch.data(), csFolder.data(), nullptr};
        StdoutCapture out;
        HalvorenMain(3, argv);
    }
    // The run's one event; fails the test when there is not exactly one.
    RECORDED_EVENT Only() {
        const std::vector<RECORDED_EVENT> events = m_events.Events();
        EXPECT_EQ(1u, events.size());
        EXPECT_EQ(m_events.Opened(), m_events.Closed()) << "every source opened is closed";
        return events.empty() ? RECORDED_EVENT{} : events.front();
    }
    std::wstring Folder() const { return m_dir.Path(); }

    TempDir m_dir;
    FakeDriverStack m_fake; // the device update's results, chosen per case
    EventLogRecorder m_events{g_Platform};
};

// One step's line of the event.
std::wstring Line(const std::wstring& csStep, const std::wstring& csResult) {
    return csStep + L": " + csResult + L"\r\n";
}
// A step that succeeded, in the system's words.
const std::wstring kDone = ErrorText(ERROR_SUCCESS) + L" (0x00000000)";

const char kUpdateIni[] = "[CONFIG]\r\nAPP=HalvorenEventTest\r\n"
                          "[UPDATE_0]\r\nFILE=a.inf\r\nPIDVID=HALVOREN\\VID_1A2B&PID_0001\r\n"
                          "[UPDATE_1]\r\nFILE=b.inf\r\nPIDVID=HALVOREN\\VID_1A2B&PID_0002\r\n";

} // namespace

// Each device update is one line of the run's one event; its type and ID say what an administrator
// must do: nothing, restart Windows, or look at what failed. No device present is no failure.
TEST_F(RunEvent, UpdateRunReportsEachDeviceResultAndTheRestart) {
    WriteIni(kUpdateIni);
    const std::wstring a = L"Devices HALVOREN\\VID_1A2B&PID_0001: update to " + Folder() + L"\\a.inf";
    const std::wstring b = L"Devices HALVOREN\\VID_1A2B&PID_0002: update to " + Folder() + L"\\b.inf";
    const std::wstring denied = L"failed: " + ErrorText(ERROR_ACCESS_DENIED) + L" (0x00000005)";
    const std::wstring absent = ErrorText(ERROR_NO_SUCH_DEVINST) + L" (0xe000020b)";
    const struct {
        const char* name;
        BOOL bOk;
        DWORD dwError;
        BOOL bReboot;
        RECORDED_EVENT expected;
    } cases[] = {
        {"both bound",
         TRUE,
         0,
         FALSE,
         {EVENTLOG_INFORMATION_TYPE,
          HALVOREN_RUN_DONE,
          {L"/Update", Folder(), Line(a, kDone) + Line(b, kDone)}}},
        {"bound, restart needed",
         TRUE,
         0,
         TRUE,
         {EVENTLOG_WARNING_TYPE,
          HALVOREN_RUN_DONE_RESTART,
          {L"/Update", Folder(), Line(a, kDone) + Line(b, kDone)}}},
        {"no such device present",
         FALSE,
         ERROR_NO_SUCH_DEVINST,
         FALSE,
         {EVENTLOG_INFORMATION_TYPE,
          HALVOREN_RUN_DONE,
          {L"/Update", Folder(), Line(a, absent) + Line(b, absent)}}},
        {"both refused",
         FALSE,
         ERROR_ACCESS_DENIED,
         FALSE,
         {EVENTLOG_ERROR_TYPE,
          HALVOREN_RUN_FAILED,
          {L"/Update", Folder(), L"2", L"no", a + L" " + denied + L"\r\n" + b + L" " + denied + L"\r\n"}}},
        {"refused, restart needed",
         FALSE,
         ERROR_ACCESS_DENIED,
         TRUE,
         {EVENTLOG_ERROR_TYPE,
          HALVOREN_RUN_FAILED,
          {L"/Update", Folder(), L"2", L"yes", a + L" " + denied + L"\r\n" + b + L" " + denied + L"\r\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_events.Clear();
        m_fake.bUpdateOk = c.bOk;
        m_fake.dwUpdateLastError = c.dwError;
        m_fake.bUpdateReboot = c.bReboot;
        Run(L"/Update");
        const RECORDED_EVENT e = Only();
        EXPECT_EQ(c.expected.wType, e.wType);
        EXPECT_EQ(c.expected.dwId, e.dwId);
        EXPECT_EQ(c.expected.inserts, e.inserts);
    }
    EXPECT_EQ(std::vector<std::wstring>(m_events.Sources().size(), L"Halvoren"), m_events.Sources());
}

// A run that does nothing says why, in one error event; /Status says whether the installation is whole.
TEST_F(RunEvent, RunsThatDoNothingAndStatusReportOneEventEach) {
    const struct {
        const char* name;
        const char* ini; // null: no Install.ini
        const wchar_t* pszSwitch;
        RECORDED_EVENT expected;
    } cases[] = {
        {"no Install.ini",
         nullptr,
         L"/Install",
         {EVENTLOG_ERROR_TYPE, HALVOREN_WRONG_INI, {L"/Install", Folder()}}},
        {"unknown switch",
         kUpdateIni,
         L"/Instal",
         {EVENTLOG_ERROR_TYPE, HALVOREN_UNKNOWN_SWITCH, {L"/Instal", Folder()}}},
        {"no switch at all",
         kUpdateIni,
         L"",
         {EVENTLOG_ERROR_TYPE, HALVOREN_UNKNOWN_SWITCH, {L"", Folder()}}},
        {"a package missing",
         "[CONFIG]\r\nAPP=HalvorenEventTest\r\n[INF_0]\r\nFILE=missing.inf\r\n",
         L"/Status",
         {EVENTLOG_WARNING_TYPE, HALVOREN_STATUS_NOT_IN_PLACE, {Folder()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW((m_dir / L"Install.ini").c_str());
        if (c.ini != nullptr)
            WriteIni(c.ini);
        m_events.Clear();
        Run(c.pszSwitch);
        const RECORDED_EVENT e = Only();
        EXPECT_EQ(c.expected.wType, e.wType);
        EXPECT_EQ(c.expected.dwId, e.dwId);
        EXPECT_EQ(c.expected.inserts, e.inserts);
    }
}

// A device removed by /Remove is a line of the event, named by its first hardware ID as the console
// names it; a pattern that matches nothing leaves no step.
TEST_F(RunEvent, RemoveRunNamesEachRemovedDevice) {
    TestDevices devices;
    ASSERT_FALSE(devices.Add({L"HALVOREN\\VID_1C4E&PID_7701"}).empty());
    WriteIni("[CONFIG]\r\nAPP=HalvorenEventTest\r\n[PIDVID_0]\r\nPIDVID=VID_1C4E&PID_7701\r\nENUM=ROOT\r\n"
             "[PIDVID_1]\r\nPIDVID=VID_1C4E&PID_7799\r\nENUM=ROOT\r\n");
    Run(L"/Remove");
    const RECORDED_EVENT e = Only();
    EXPECT_EQ(HALVOREN_RUN_DONE, e.dwId);
    EXPECT_EQ((std::vector<std::wstring>{L"/Remove", Folder(),
                                         Line(L"Device halvoren\\vid_1c4e&pid_7701: removal", kDone)}),
              e.inserts);
    EXPECT_FALSE(DeviceExists(devices.Ids().front()));

    m_events.Clear();
    Run(L"/Remove");
    EXPECT_EQ((std::vector<std::wstring>{L"/Remove", Folder(), L"No package or device step ran."}),
              Only().inserts);
}

// Taking packages out of the driver store: one that is not there has nothing to take out and is no
// failure; any other result is.
TEST_F(RunEvent, UninstallNotesEachPackageAndCountsOnlyRealFailures) {
    const struct {
        const char* name;
        DWORD dwResult;
        DWORD dwId;
        bool bFailed;
    } cases[] = {
        {"taken out", ERROR_SUCCESS, HALVOREN_RUN_DONE, false},
        {"not in the store", ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE, HALVOREN_RUN_DONE, false},
        {"in use", ERROR_SHARING_VIOLATION, HALVOREN_RUN_FAILED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_events.Clear();
        m_fake.dwUninstallResult = c.dwResult;
        g_arInstINF.assign(1, INST_INF{});
        g_arInstINF[0].csINF = L"C:\\d\\a.inf";
        EventRunBegin(L"/Uninstall", L"C:\\d");
        UninstallDriver();
        EventReportRun(RUN_END::Done);
        const RECORDED_EVENT e = Only();
        EXPECT_EQ(c.dwId, e.dwId);
        wchar_t szCode[16];
        _snwprintf_s(szCode, _countof(szCode), _TRUNCATE, L"0x%08x", static_cast<unsigned>(c.dwResult));
        const std::wstring line = L"Package C:\\d\\a.inf: out of the driver store" +
                                  std::wstring(c.bFailed ? L" failed: " : L": ") + ErrorText(c.dwResult) +
                                  L" (" + szCode + L")\r\n";
        ASSERT_FALSE(e.inserts.empty());
        EXPECT_EQ(line, e.inserts.back());
    }
    g_arInstINF.clear();
}

// Without the event log the run is the same: nothing opened stays open, and nothing is reported.
TEST_F(RunEvent, AnEventLogThatCannotBeOpenedChangesNothingElse) {
    WriteIni(kUpdateIni);
    m_events.dwRegisterError = ERROR_ACCESS_DENIED;
    Run(L"/Update");
    EXPECT_EQ(1u, m_events.Sources().size()) << "one attempt per run";
    EXPECT_TRUE(m_events.Events().empty());
    EXPECT_EQ(0, m_events.Closed());
}

// A long run's list is cut rather than made larger than the event log takes; the cut is said.
TEST(RunEventSteps, ListIsCutAtItsBoundAndSaysSo) {
    EventRunBegin(L"/Remove", L"C:\\d");
    for (int i = 0; i < 1000; ++i)
        EventNoteStep(L"Device root\\vid_1a2b&pid_" + std::to_wstring(i), L"removal", ERROR_SUCCESS, false);
    PlatformScope scope;
    EventLogRecorder events{g_Platform};
    EventReportRun(RUN_END::Done);
    ASSERT_EQ(1u, events.Events().size());
    const std::wstring list = events.Events()[0].inserts.back();
    EXPECT_LE(list.size(), kEventResultChars + 64);
    EXPECT_NE(std::wstring::npos, list.find(L"pid_0: removal"));
    EXPECT_EQ(std::wstring::npos, list.find(L"pid_999: removal"));
    EXPECT_NE(std::wstring::npos, list.find(L"(more steps are left out)"));
}

// The built program carries the message table the event log shows its events with.
TEST(RunEventMessages, EveryMessageFormatsFromTheBuiltProgramWithItsInserts) {
    messagetable::ExpectProgramFormats(FromUnixPath(HALVOREN_EXE), kEventMessages);
}
