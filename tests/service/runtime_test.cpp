// The service runtime: status reports, every control of the handler, the resume flag, the device
// action callback and its workers, the init thread and the dispatcher, with the control manager
// and the device work replaced through the platform table.
#include "service_test_support.h"

#include "device_monitor.h"
#include "genie_launch.h"
#include "service_commands.h"
#include "service_runtime.h"
#include "event_log_recorder.h"
#include "service_events.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

// FakeRegisterHandler hands this out, and FakeSetServiceStatus and FakeRegisterNotification expect
// it back on every call; SetUp also stores it in g_hServiceStatus so handler reports made without
// ServiceMain pass that check.
const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);
// A recorded browser command's process for the stop tests; it is never a real handle and only ever
// reaches FakeTerminateProcess.
const HANDLE kGenieProcess = reinterpret_cast<HANDLE>(0x7070);

// State of the fakes for one test: the settings a test chooses and what the fakes saw. The fakes
// are plain WINAPI functions with no context argument, so they reach it through g_pFakes, which
// SetUp points at the fixture's instance and TearDown clears.
struct RuntimeFakes {
    DWORD dwFailRegisterHandler = 0;
    DWORD dwFailStatus = 0;
    std::wstring csHandlerName;
    LPHANDLER_FUNCTION_EX pfnHandler = nullptr;
    std::vector<SERVICE_STATUS> reports;
    std::vector<HANDLE> terminated;
    std::vector<UINT> terminateCodes;
    int nSetEvent = 0;
    int nResetEvent = 0;
    bool bTimeOutStartWait = false;
    std::vector<DWORD> timedWaits; // every wait with a time limit
    DWORD dwFailThread = 0;        // CreateThread fails with this code
    std::vector<LPVOID> threadParams;
    std::vector<HANDLE> closedHandles;
    // Slots count from 0, so 0 refuses none and 4 refuses the fourth registration, slot 3.
    DWORD dwFailNotification = 0; // fails registration of slot (value - 1)
    int nNotifications = 0;
    // Atomic because the init thread and the device worker update these while the test thread
    // reads them.
    std::atomic<int> nCdromSearches{0};
    std::atomic<int> nSlowWorkDone{0};
    // Milliseconds NoDevices and SlowNoSystemDirectory sleep before failing; when nonzero they
    // also count nSlowWorkDone, so a test can tell whether a caller waited for the work.
    DWORD dwWorkDelayMs = 0;
    DWORD dwDispatcherError = 0;
} * g_pFakes;

// Records the name and handler before checking for failure, so even a refused registration shows
// what ServiceMain passed; refusal returns null with the chosen last error, e.g. 1063
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), which the log shows as error(1063).
SERVICE_STATUS_HANDLE WINAPI FakeRegisterHandler(LPCWSTR pszName, LPHANDLER_FUNCTION_EX pfnHandler,
                                                 LPVOID pContext) {
    EXPECT_EQ(nullptr, pContext);
    g_pFakes->csHandlerName = pszName;
    g_pFakes->pfnHandler = pfnHandler;
    if (g_pFakes->dwFailRegisterHandler) {
        SetLastError(g_pFakes->dwFailRegisterHandler);
        return nullptr;
    }
    return kStatusHandle;
}

BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE hStatus, LPSERVICE_STATUS pStatus) {
    EXPECT_EQ(kStatusHandle, hStatus);
    // The report is kept before the failure check, so a failed report still counts; the
    // failing-report test relies on exactly one entry per control.
    g_pFakes->reports.push_back(*pStatus);
    if (g_pFakes->dwFailStatus) {
        SetLastError(g_pFakes->dwFailStatus);
        return FALSE;
    }
    return TRUE;
}

// Records each handle and exit code and always fails, so the tests can check that the stop still
// reports SERVICE_STOPPED and logs nothing about the failure.
BOOL WINAPI FakeTerminateProcess(HANDLE hProcess, UINT uExitCode) {
    g_pFakes->terminated.push_back(hProcess);
    g_pFakes->terminateCodes.push_back(uExitCode);
    SetLastError(ERROR_ACCESS_DENIED); // an ended process: the failure is not reported
    return FALSE;
}

// Both counters pass through to the real calls, so the events still behave as events.
BOOL WINAPI CountingSetEvent(HANDLE hEvent) {
    ++g_pFakes->nSetEvent;
    return ::SetEvent(hEvent);
}

BOOL WINAPI CountingResetEvent(HANDLE hEvent) {
    ++g_pFakes->nResetEvent;
    return ::ResetEvent(hEvent);
}

// Only waits with a time limit are recorded, so infinite joins never show in timedWaits. With
// bTimeOutStartWait each timed wait returns WAIT_TIMEOUT at once without waiting, which makes the
// init thread see a running event that is never set.
DWORD WINAPI FakeWait(HANDLE hObject, DWORD dwMilliseconds) {
    if (dwMilliseconds != INFINITE) {
        g_pFakes->timedWaits.push_back(dwMilliseconds);
        if (g_pFakes->bTimeOutStartWait)
            return WAIT_TIMEOUT;
    }
    return ::WaitForSingleObject(hObject, dwMilliseconds);
}

HANDLE WINAPI FakeCreateThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack,
                               LPTHREAD_START_ROUTINE pfnStart, LPVOID pParam, DWORD dwFlags, LPDWORD pdwId) {
    // Recorded before the failure check, so under dwFailThread an empty threadParams proves that
    // no thread was even asked for.
    g_pFakes->threadParams.push_back(pParam);
    if (g_pFakes->dwFailThread) {
        SetLastError(g_pFakes->dwFailThread);
        return nullptr;
    }
    EXPECT_EQ(0u, cbStack);
    EXPECT_EQ(0u, dwFlags);
    return ::CreateThread(pAttributes, cbStack, pfnStart, pParam, dwFlags, pdwId);
}

// Records every handle closed through the table; the dispatch test expects exactly two.
BOOL WINAPI RecordingCloseHandle(HANDLE hObject) {
    g_pFakes->closedHandles.push_back(hObject);
    return ::CloseHandle(hObject);
}

// Slots are numbered in call order and each gets a distinct fake handle: the third call is slot 2
// and gets 0x9002.
HDEVNOTIFY WINAPI FakeRegisterNotification(HANDLE hRecipient, LPVOID, DWORD dwFlags) {
    EXPECT_EQ(reinterpret_cast<HANDLE>(kStatusHandle), hRecipient);
    EXPECT_EQ(static_cast<DWORD>(DEVICE_NOTIFY_SERVICE_HANDLE), dwFlags);
    int nSlot = g_pFakes->nNotifications++;
    if (g_pFakes->dwFailNotification == static_cast<DWORD>(nSlot + 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(0x9000 + nSlot));
}

// The device work starts by listing devices: here it finds none, after an optional delay that
// shows whether the caller waits for it.
HDEVINFO WINAPI NoDevices(const GUID*, PCWSTR, HWND, DWORD) {
    if (g_pFakes->dwWorkDelayMs) {
        ::Sleep(g_pFakes->dwWorkDelayMs);
        ++g_pFakes->nSlowWorkDone;
    }
    ++g_pFakes->nCdromSearches;
    // ERROR_INVALID_DATA is 13, the code the device-work logs show as error(13).
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
}

// The genie's steps, all failing at once, after an optional delay.
UINT WINAPI SlowNoSystemDirectory(LPWSTR, UINT) {
    if (g_pFakes->dwWorkDelayMs) {
        ::Sleep(g_pFakes->dwWorkDelayMs);
        ++g_pFakes->nSlowWorkDone;
    }
    // Zero is GetSystemDirectoryW's failure result.
    return 0;
}
int WINAPI NoSockets(WORD, LPWSADATA) {
    // Returned as WSAStartup's error code, so socket start-up fails on the first try.
    return WSASYSNOTREADY;
}
// Returns at once, so any sleep in the work under test costs no time.
void WINAPI NoSleep(DWORD) {}
BOOL WINAPI NoSessions(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW* ppInfo, DWORD* pnCount) {
    *ppInfo = nullptr;
    *pnCount = 0;
    return TRUE;
}
DWORD WINAPI NoConsoleSession() {
    // No session is attached to the console.
    return 0xFFFFFFFF;
}
BOOL WINAPI NoUserToken(ULONG, PHANDLE) {
    // ERROR_NO_TOKEN is 1008, the code the launch work logs as error(1008).
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

// Runs the table's service main with no arguments on its own thread, as the control manager does.
DWORD WINAPI RunServiceMainEntry(LPVOID pEntry) {
    static_cast<const SERVICE_TABLE_ENTRYW*>(pEntry)->lpServiceProc(0, nullptr);
    return 0;
}

BOOL WINAPI FakeDispatcher(const SERVICE_TABLE_ENTRYW* pTable) {
    // The table must hold the one Senquill entry followed by an all-null terminator.
    EXPECT_EQ(std::wstring(L"Senquill"), pTable[0].lpServiceName);
    EXPECT_EQ(nullptr, pTable[1].lpServiceName);
    EXPECT_EQ(nullptr, pTable[1].lpServiceProc);
    // A chosen error makes the dispatcher fail at once, running neither ServiceMain nor the stop.
    if (g_pFakes->dwDispatcherError) {
        SetLastError(g_pFakes->dwDispatcherError);
        return FALSE;
    }
    // What the control manager does: run the service main function, then stop the service.
    HANDLE hMain = ::CreateThread(nullptr, 0, RunServiceMainEntry, const_cast<SERVICE_TABLE_ENTRYW*>(pTable),
                                  0, nullptr);
    ::WaitForSingleObject(hMain, INFINITE);
    ::CloseHandle(hMain);
    // The stop comes once the start-up work is done (a stop during it: stop_test.cpp).
    ::WaitForSingleObject(g_hInitServiceThread, 10000);
    // The handler FakeRegisterHandler captured while ServiceMain ran; calling it directly is how
    // the stop reaches the service.
    g_pFakes->pfnHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    return TRUE;
}

// Replaces the control manager, thread creation, waits, events, handle closing, notification
// registration and the first step of each kind of device work through g_Platform, so every test
// runs without a real service or device.
class RuntimeTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        m_pFakes = std::make_unique<RuntimeFakes>();
        g_pFakes = m_pFakes.get();
        g_Platform.RegisterServiceCtrlHandlerExW = FakeRegisterHandler;
        g_Platform.SetServiceStatus = FakeSetServiceStatus;
        g_Platform.TerminateProcess = FakeTerminateProcess;
        g_Platform.SetEvent = CountingSetEvent;
        g_Platform.ResetEvent = CountingResetEvent;
        g_Platform.WaitForSingleObject = FakeWait;
        g_Platform.CreateThread = FakeCreateThread;
        g_Platform.CloseHandle = RecordingCloseHandle;
        g_Platform.RegisterDeviceNotificationW = FakeRegisterNotification;
        g_Platform.SetupDiGetClassDevsW = NoDevices;
        g_Platform.GetSystemDirectoryW = SlowNoSystemDirectory;
        g_Platform.WSAStartup = NoSockets;
        g_Platform.Sleep = NoSleep;
        g_Platform.WTSEnumerateSessionsW = NoSessions;
        g_Platform.WTSGetActiveConsoleSessionId = NoConsoleSession;
        g_Platform.WTSQueryUserToken = NoUserToken;
        g_Platform.StartServiceCtrlDispatcherW = FakeDispatcher;
        int bDone = 0;
        // Service globals as at process start; the handle set on the next line then stands for a
        // ServiceMain that already registered.
        InitServiceGlobals(&bDone);
        g_hServiceStatus = kStatusHandle;
    }
    // Closes the events that tests or the runtime created; g_pFakes is cleared after
    // ServiceTest::TearDown, and m_pFakes lives on until the fixture is destroyed.
    void TearDown() override {
        if (g_hServiceRunningEvent != nullptr)
            ::CloseHandle(g_hServiceRunningEvent);
        if (g_hServiceStopEvent != nullptr)
            ::CloseHandle(g_hServiceStopEvent);
        ServiceTest::TearDown();
        g_pFakes = nullptr;
    }
    // Arms the monitor as the init thread would after a successful registration.
    void ArmMonitor() {
        g_pDeviceMonitor = new DeviceMonitor{};
        g_pDeviceMonitor->callback = DeviceActionCallback;
        g_pDeviceMonitor->owner = &g_CallbackOwner;
    }
    std::unique_ptr<RuntimeFakes> m_pFakes;
};

// --- ServiceMain ----------------------------------------------------------------------------

TEST_F(RuntimeTest, ServiceMainRegistersReportsRunningAndSetsTheEvent) {
    // Cleared so the check below proves that ServiceMain stored the handle it was given.
    g_hServiceStatus = nullptr;
    g_hServiceRunningEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LogCapture log;
    ServiceMain(0, nullptr);

    EXPECT_EQ(L"Senquill", m_pFakes->csHandlerName);
    EXPECT_EQ(&ServiceCtrlHandlerEx, m_pFakes->pfnHandler);
    EXPECT_EQ(kStatusHandle, g_hServiceStatus);
    ASSERT_EQ(1u, m_pFakes->reports.size());
    const SERVICE_STATUS& s = m_pFakes->reports[0];
    // 0x30 is SERVICE_WIN32_OWN_PROCESS (0x10) plus SERVICE_WIN32_SHARE_PROCESS (0x20).
    EXPECT_EQ(0x30u, s.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), s.dwCurrentState);
    // 0x47 accepts stop (0x1), pause and continue (0x2), shutdown (0x4) and power events (0x40).
    EXPECT_EQ(0x47u, s.dwControlsAccepted);
    EXPECT_EQ(0u, s.dwWin32ExitCode);
    EXPECT_EQ(0u, s.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, s.dwCheckPoint);
    EXPECT_EQ(0u, s.dwWaitHint);
    // A zero-timeout wait that succeeds shows the event was set.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_hServiceRunningEvent, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Register the control handler of the service.",
                                         L"ACTION: Run the service."}),
              log.Lines());
}

// Both failure paths: a refused registration reports nothing at all, and a failed running report
// is made once and logged with its code (87, ERROR_INVALID_PARAMETER).
TEST_F(RuntimeTest, ServiceMainFailuresLeaveTheEventUnset) {
    g_hServiceRunningEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        m_pFakes->dwFailRegisterHandler = 1063;
        LogCapture log;
        ServiceMain(0, nullptr);
        EXPECT_TRUE(m_pFakes->reports.empty());
        EXPECT_EQ((std::vector<std::wstring>{
                      L"ACTION: Register the control handler of the service.",
                      L"ERROR: Failed to register the control handler of the service for the error(1063)."}),
                  log.Lines());
    }
    {
        m_pFakes->dwFailRegisterHandler = 0;
        m_pFakes->dwFailStatus = 87;
        LogCapture log;
        ServiceMain(0, nullptr);
        EXPECT_EQ(1u, m_pFakes->reports.size());
        EXPECT_TRUE(log.Has(L"ERROR: Failed to run the service for the error(87)."));
    }
    // Neither path set the running event, so the init thread waiting on it would time out.
    EXPECT_EQ(0, m_pFakes->nSetEvent);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(g_hServiceRunningEvent, 0));
}

// --- The control handler --------------------------------------------------------------------

struct ControlCase {
    const char* pszName;
    DWORD dwControl;
    DWORD dwEventType;
    // Empty for controls that report nothing, such as interrogate or a user-defined code like 200.
    std::vector<DWORD> states; // states reported, in order
    std::vector<std::wstring> log;
};

TEST_F(RuntimeTest, EveryControlReportsItsStateOrNothing) {
    const ControlCase cases[] = {
        {"stop", SERVICE_CONTROL_STOP, 0, {SERVICE_STOPPED}, {L"ACTION: Terminate the genie."}},
        {"pause", SERVICE_CONTROL_PAUSE, 0, {SERVICE_PAUSED}, {}},
        {"continue", SERVICE_CONTROL_CONTINUE, 0, {SERVICE_RUNNING}, {}},
        {"interrogate", SERVICE_CONTROL_INTERROGATE, 0, {}, {}},
        {"shutdown", SERVICE_CONTROL_SHUTDOWN, 0, {SERVICE_STOPPED}, {L"ACTION: Terminate the genie."}},
        {"param change", SERVICE_CONTROL_PARAMCHANGE, 0, {}, {}},
        {"user control", 200, 0, {}, {}},
        {"suspend", SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, {}, {}},
        {"automatic resume", SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, {}, {}},
        {"resume",
         SERVICE_CONTROL_POWEREVENT,
         PBT_APMRESUMESUSPEND,
         {},
         {L"ACTION: g_bResumeFromSuspend = TRUE."}},
        {"query remove", SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEQUERYREMOVE, {}, {}},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case resets the runtime, since a stop or shutdown case would otherwise make the
        // following cases report nothing.
        ResetServiceRuntime(); // each case as in a service that has not stopped yet
        m_pFakes->reports.clear();
        g_ServiceStatus = {};
        g_ServiceStatus.dwServiceType = 0x30;
        g_ServiceStatus.dwControlsAccepted = 0x47;
        // Nonzero check point, wait hint and exit code show that every report zeroes the first two
        // and that a stop also zeroes the exit code.
        g_ServiceStatus.dwCheckPoint = 3;
        g_ServiceStatus.dwWaitHint = 1000;
        g_ServiceStatus.dwWin32ExitCode = 5;
        LogCapture log;
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
                  ServiceCtrlHandlerEx(c.dwControl, c.dwEventType, nullptr, nullptr));
        ASSERT_EQ(c.states.size(), m_pFakes->reports.size());
        for (size_t i = 0; i < c.states.size(); ++i) {
            const SERVICE_STATUS& s = m_pFakes->reports[i];
            EXPECT_EQ(c.states[i], s.dwCurrentState);
            EXPECT_EQ(0x30u, s.dwServiceType);
            EXPECT_EQ(0x47u, s.dwControlsAccepted);
            EXPECT_EQ(0u, s.dwCheckPoint);
            EXPECT_EQ(0u, s.dwWaitHint);
            if (c.states[i] == SERVICE_STOPPED) {
                EXPECT_EQ(0u, s.dwWin32ExitCode);
            }
        }
        // Only stop, shutdown and a resume from suspend log anything; every control returns
        // NO_ERROR.
        EXPECT_EQ(c.log, log.Lines());
    }
    // Stop and shutdown log the termination step, yet with no process recorded no TerminateProcess
    // call is made; the next tests record one first.
    EXPECT_TRUE(m_pFakes->terminated.empty()) << "no browser command was ever started";
}

TEST_F(RuntimeTest, FailedReportsAreLoggedAndTheRecordKeepsTheNewState) {
    // 6 is ERROR_INVALID_HANDLE, shown in each message as error(6).
    m_pFakes->dwFailStatus = 6;
    const struct {
        DWORD dwControl;
        DWORD dwState;
        const wchar_t* pszMessage;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, L"ERROR: Failed to pause the service for the error(6)."},
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING,
         L"ERROR: Failed to continue the service for the error(6)."},
        {SERVICE_CONTROL_STOP, SERVICE_STOPPED, L"ERROR: Failed to stop the service for the error(6)."},
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_STOPPED, L"ERROR: Failed to stop the service for the error(6)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.dwControl);
        ResetServiceRuntime();
        m_pFakes->reports.clear();
        LogCapture log;
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR), ServiceCtrlHandlerEx(c.dwControl, 0, nullptr, nullptr));
        // Each failed report is logged once and the handler still returns NO_ERROR.
        EXPECT_EQ(1u, m_pFakes->reports.size()) << "nothing is retried";
        EXPECT_TRUE(log.Has(c.pszMessage)) << JoinLines(log.Lines());
        // The runtime's own status record holds the new state even though the control manager
        // refused it.
        EXPECT_EQ(c.dwState, g_ServiceStatus.dwCurrentState);
    }
}

TEST_F(RuntimeTest, StopAndShutdownTerminateTheRecordedBrowserCommand) {
    for (DWORD dwControl :
         {static_cast<DWORD>(SERVICE_CONTROL_STOP), static_cast<DWORD>(SERVICE_CONTROL_SHUTDOWN)}) {
        ResetServiceRuntime();
        m_pFakes->terminated.clear();
        m_pFakes->terminateCodes.clear();
        m_pFakes->reports.clear();
        // Stands for a browser command started earlier; both controls must pass it to
        // TerminateProcess with exit code 0.
        g_GenieProcessInfo.hProcess = kGenieProcess;
        LogCapture log;
        ServiceCtrlHandlerEx(dwControl, 0, nullptr, nullptr);
        EXPECT_EQ(std::vector<HANDLE>{kGenieProcess}, m_pFakes->terminated);
        EXPECT_EQ(std::vector<UINT>{0}, m_pFakes->terminateCodes);
        // Its failure (the command has long ended) is not reported, and the stop goes on.
        EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Terminate the genie."}), log.Lines());
        ASSERT_EQ(1u, m_pFakes->reports.size());
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), m_pFakes->reports[0].dwCurrentState);
    }
}

// After the first stop, further stop, shutdown, pause and continue controls add no report.
TEST_F(RuntimeTest, OnceStoppedLaterControlsReportNothingMore) {
    ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    for (DWORD dwControl :
         {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE})
        ServiceCtrlHandlerEx(dwControl, 0, nullptr, nullptr);
    ASSERT_EQ(1u, m_pFakes->reports.size());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), m_pFakes->reports[0].dwCurrentState);
}

// --- Device events and the resume flag ------------------------------------------------------

const std::wstring kNetworkName =
    L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}";
const std::wstring kCdromName = L"\\\\?\\USBSTOR#CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00#7&2b1&0&000000#"
                                L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const std::wstring kMouseName =
    L"\\\\?\\HID#VID_5F3A&PID_0C11#7&1f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The resume flag makes the service swallow exactly one network interface arrival; other devices
// and a network removal pass on to detection, and the arrival after the swallowed one is handled
// normally.
TEST_F(RuntimeTest, ResumeFlagIsClearedOnlyByTheNetworkInterfaceArrival) {
    ArmMonitor();
    // With thread creation failing, no worker runs, so the log shows only the handler's own
    // decisions.
    m_pFakes->dwFailThread = ERROR_NOT_ENOUGH_MEMORY; // no worker: only the decisions matter here
    LogCapture log;
    ServiceCtrlHandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr, nullptr);
    EXPECT_TRUE(g_bResumeFromSuspend);

    struct Step {
        const std::wstring* pName;
        DWORD dwEventType;
        BOOL bFlagAfter;
        bool bPassedOn; // reached DetectDevice
    };
    const Step steps[] = {
        {&kMouseName, DBT_DEVICEARRIVAL, TRUE, true},
        {&kCdromName, DBT_DEVICEARRIVAL, TRUE, true},
        {&kNetworkName, DBT_DEVICEREMOVECOMPLETE, TRUE, true},
        {&kNetworkName, DBT_DEVICEARRIVAL, FALSE, false}, // swallowed
        {&kNetworkName, DBT_DEVICEARRIVAL, FALSE, true},  // the next one is handled as usual
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "event " << s.dwEventType);
        LogCapture stepLog;
        std::vector<BYTE> event = MakeInterfaceEvent(*s.pName);
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
                  ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, s.dwEventType, event.data(), nullptr));
        EXPECT_EQ(s.bFlagAfter, g_bResumeFromSuspend);
        std::vector<std::wstring> lines = stepLog.Lines();
        ASSERT_FALSE(lines.empty());
        // Passed-on events start with the detection line; the swallowed arrival logs only the line
        // that clears the flag.
        if (s.bPassedOn) {
            EXPECT_EQ(L"ACTION: Detect the kolvar device.", lines[0]);
        } else {
            EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Detect g_bResumeFromSuspend = FALSE."}), lines);
        }
    }
}

// Two resumes in a row leave one flag to clear, and a lower-case device name still matches the
// network interface.
TEST_F(RuntimeTest, LowerCaseNetworkNameAlsoClearsTheFlagAndASecondResumeKeepsItSet) {
    ArmMonitor();
    ServiceCtrlHandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr, nullptr);
    ServiceCtrlHandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr, nullptr);
    EXPECT_TRUE(g_bResumeFromSuspend);
    std::wstring csLower =
        L"\\\\?\\usb#vid_3a9c&pid_b712&mi_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}";
    std::vector<BYTE> event = MakeInterfaceEvent(csLower);
    LogCapture log;
    ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, event.data(), nullptr);
    EXPECT_FALSE(g_bResumeFromSuspend);
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Detect g_bResumeFromSuspend = FALSE."}), log.Lines());
    // The swallowed arrival asks for no thread.
    EXPECT_TRUE(m_pFakes->threadParams.empty());
}

// Pause only changes the reported state: a device event still reaches detection and is queued, and
// continue reports running again.
TEST_F(RuntimeTest, PausedServiceStillHandlesDeviceEvents) {
    ArmMonitor();
    m_pFakes->dwFailThread = ERROR_NOT_ENOUGH_MEMORY;
    ServiceCtrlHandlerEx(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
    ASSERT_EQ(static_cast<DWORD>(SERVICE_PAUSED), g_ServiceStatus.dwCurrentState);

    std::vector<BYTE> event = MakeInterfaceEvent(kNetworkName);
    LogCapture log;
    ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, event.data(), nullptr);
    EXPECT_TRUE(log.Has(L"ACTION: Launch Browser Via RNDIS."));
    EXPECT_TRUE(log.Has(L"ACTION: Queue the genie for the device worker."));
    // Under dwFailThread an empty threadParams shows that queuing asks for no thread, not that a
    // thread was refused.
    EXPECT_TRUE(m_pFakes->threadParams.empty()) << "queued for the one device worker, no thread of its own";

    ServiceCtrlHandlerEx(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m_pFakes->reports.back().dwCurrentState);
}

// --- DeviceActionCallback -------------------------------------------------------------------

TEST_F(RuntimeTest, CallbackRefusesBadActionsAndIgnoresOtherCombinations) {
    // The callback checks the name first, then the status, then the owner: the second and fourth
    // cases fail two checks and log only the earlier one. 0x8001 and 0x8003 are device statuses
    // other than arrival and removal-complete.
    const struct {
        const char* pszName;
        DeviceAction stAction;
        void* pOwner;
        std::vector<std::wstring> log;
    } cases[] = {
        {"empty name",
         {DBT_DEVICEARRIVAL, ACTION_EJECT_CDROM, L""},
         &g_CallbackOwner,
         {L"ERROR: Failed due to an invalid name."}},
        {"empty name before bad status",
         {0x8001, ACTION_EJECT_CDROM, L""},
         nullptr,
         {L"ERROR: Failed due to an invalid name."}},
        {"bad status",
         {0x8001, ACTION_EJECT_CDROM, L"USB\\X\\1"},
         &g_CallbackOwner,
         {L"ERROR: Failed due to an invalid status."}},
        {"bad status before owner",
         {0x8003, ACTION_LAUNCH_BROWSER, L"USB\\X\\1"},
         nullptr,
         {L"ERROR: Failed due to an invalid status."}},
        {"no owner",
         {DBT_DEVICEARRIVAL, ACTION_LAUNCH_BROWSER, L"USB\\X\\1"},
         nullptr,
         {L"ERROR: Failed due to an invalid callback owner."}},
        {"removal, eject",
         {DBT_DEVICEREMOVECOMPLETE, ACTION_EJECT_CDROM, L"USB\\X\\1"},
         &g_CallbackOwner,
         {}},
        {"removal, browser",
         {DBT_DEVICEREMOVECOMPLETE, ACTION_LAUNCH_BROWSER, L"USB\\X\\1"},
         &g_CallbackOwner,
         {}},
        {"unknown action", {DBT_DEVICEARRIVAL, 3, L"USB\\X\\1"}, &g_CallbackOwner, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        LogCapture log;
        DeviceActionCallback(c.stAction, c.pOwner);
        EXPECT_EQ(c.log, log.Lines());
    }
    EXPECT_TRUE(m_pFakes->threadParams.empty()) << "no worker for any of these";
}

TEST_F(RuntimeTest, TheCallbackOnlyQueuesAndTheOneDeviceWorkerRunsTheActionsInArrivalOrder) {
    // The 300 ms delay shows whether each callback returned before its work was done.
    m_pFakes->dwWorkDelayMs = 300; // each action's work takes a while
    LogCapture log;
    for (int nAction : {ACTION_EJECT_CDROM, ACTION_LAUNCH_BROWSER, ACTION_EJECT_CDROM})
        DeviceActionCallback(DeviceAction{DBT_DEVICEARRIVAL, nAction, L"USB\\VID_3A9C&PID_B712&MI_00\\6&1&0"},
                             &g_CallbackOwner);
    // No slow work finished yet, so the three callbacks only queued their actions.
    EXPECT_EQ(0, m_pFakes->nSlowWorkDone.load()) << "the callback waited for work";
    EXPECT_TRUE(m_pFakes->threadParams.empty());

    // Started with the real CreateThread, bypassing FakeCreateThread, so threadParams keeps what
    // the callbacks left; it stands in for the worker the init thread would start.
    g_hDeviceWorkerThread = ::CreateThread(nullptr, 0, DeviceWorkerThreadProc, &g_CallbackOwner, 0, nullptr);
    ASSERT_TRUE(WaitForDeviceWorkDone(30000));
    // One slow fake finished per queued action, so WaitForDeviceWorkDone returned only after all
    // three were done.
    EXPECT_EQ(3, m_pFakes->nSlowWorkDone.load());
    const std::vector<std::wstring> eject = {L"ACTION: DoEjectCDROM.", L"ACTION: Get the classed devices.",
                                             L"ACTION: Failed to get the classed devices for the error(13)."};
    const std::vector<std::wstring> launch = {L"ACTION: Init the genie.", L"ACTION: Get the session ID.",
                                              L"ERROR: Failed to get the session ID for the error(1008)."};
    // All three queue lines come first, then each action's work in arrival order: eject, launch,
    // eject.
    std::vector<std::wstring> expected = {L"ACTION: Queue the eject for the device worker.",
                                          L"ACTION: Queue the genie for the device worker.",
                                          L"ACTION: Queue the eject for the device worker."};
    for (const auto* pWork : {&eject, &launch, &eject})
        expected.insert(expected.end(), pWork->begin(), pWork->end());
    EXPECT_EQ(expected, log.Lines());
}

TEST_F(RuntimeTest, AFullQueueDropsEachFurtherEventWithOneLineAndTheStopDiscardsTheWaitingOnes) {
    LogCapture log;
    // Clears the memory of earlier identical warnings, so this test's first warning about the full
    // queue reaches the event log.
    ResetRepeatedErrors();
    EventLogRecorder events(g_Platform);
    // No device worker runs: the actions stay waiting.
    for (size_t i = 0; i < kDeviceQueueCapacity + 2; ++i)
        DeviceActionCallback(
            DeviceAction{DBT_DEVICEARRIVAL, ACTION_LAUNCH_BROWSER, L"USB\\N\\" + std::to_wstring(i)},
            &g_CallbackOwner);
    std::vector<std::wstring> lines = log.Lines();
    // The first 64 callbacks log one queue line each; each of the last two logs only its drop
    // line.
    ASSERT_EQ(kDeviceQueueCapacity + 2, lines.size());
    EXPECT_EQ(L"ERROR: The device queue is full (64 waiting): the launch for USB\\N\\64 is dropped.",
              lines[kDeviceQueueCapacity]);
    EXPECT_EQ(L"ERROR: The device queue is full (64 waiting): the launch for USB\\N\\65 is dropped.",
              lines.back());
    // The event log hears of it too, the second identical warning within the minute held back.
    EXPECT_EQ((std::vector<RECORDED_EVENT>{{FindEventMessage(SENQUILL_EVENTS_DROPPED)->wType,
                                            static_cast<DWORD>(SENQUILL_EVENTS_DROPPED),
                                            {L"1", L"64"}}}),
              events.Events());

    // The stop logs how many queued actions it discards (the 64 that never ran) and reports
    // SERVICE_STOPPED once.
    LogCapture stopLog;
    ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    EXPECT_EQ(
        (std::vector<std::wstring>{L"ACTION: Terminate the genie.",
                                   L"INFO: The service is stopping: 64 waiting device action(s) discarded."}),
        stopLog.Lines());
    ASSERT_EQ(1u, m_pFakes->reports.size());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), m_pFakes->reports[0].dwCurrentState);
    // Nothing is queued after the stop, and nothing is said about it.
    LogCapture afterLog;
    // After the stop the callback queues nothing and logs nothing.
    DeviceActionCallback(DeviceAction{DBT_DEVICEARRIVAL, ACTION_EJECT_CDROM, L"USB\\X\\1"}, &g_CallbackOwner);
    EXPECT_TRUE(afterLog.Lines().empty());
    // With nothing queued, a zero-millisecond wait for the device work already succeeds.
    EXPECT_TRUE(WaitForDeviceWorkDone(0)) << "nothing waits";
}

// --- The init thread ------------------------------------------------------------------------

TEST_F(RuntimeTest, InitGivesUpWhenTheServiceNeverRuns) {
    // Created unset, and with bTimeOutStartWait the init thread's one timed wait on it fails.
    g_hServiceRunningEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_pFakes->bTimeOutStartWait = true;
    LogCapture log;
    InitServiceThreadProc(&g_CallbackOwner);
    // One wait, of 10000 ms, then the thread gives up: it resets the event, registers no
    // notification, searches no CD-ROM, and leaves the monitor without a callback.
    EXPECT_EQ(std::vector<DWORD>{10000}, m_pFakes->timedWaits);
    EXPECT_EQ(1, m_pFakes->nResetEvent);
    EXPECT_EQ(0, m_pFakes->nNotifications);
    EXPECT_EQ(0, m_pFakes->nCdromSearches.load());
    ASSERT_NE(nullptr, g_pDeviceMonitor);
    EXPECT_EQ(nullptr, g_pDeviceMonitor->callback);
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Q Init the service.", L"ACTION: Init the device monitor.",
                                         L"ERROR: Failed to WaitForSingleObject."}),
              log.Lines());
}

// The init steps alone, three ways: with an owner the callback is armed, the first CD-ROM search
// runs and the device worker starts; without an owner the search still runs but nothing is armed
// and no worker starts; a refused slot stops the init before any search.
TEST_F(RuntimeTest, InitArmsTheCallbackAndRunsTheFirstDetection) {
    const struct {
        const char* pszName;
        void* pOwner;
        DWORD dwFailNotification;
        bool bArmed;
        int nCdromSearches;
        std::vector<std::wstring> log;
    } cases[] = {
        {"owner given",
         &g_CallbackOwner,
         0,
         true,
         1,
         {L"ACTION: Init the device monitor.", L"ACTION: Register the notifications.",
          L"ACTION: Detect the kolvar CDROM.", L"ACTION: Get the classed devices.",
          L"ACTION: Failed to get the classed devices for the error(13).",
          L"ACTION: Start the device worker."}},
        {"no owner",
         nullptr,
         0,
         false,
         1,
         {L"ACTION: Init the device monitor.", L"ACTION: Register the notifications.",
          L"ERROR: Failed due to an invalid callback.", L"ACTION: Detect the kolvar CDROM.",
          L"ACTION: Get the classed devices.",
          L"ACTION: Failed to get the classed devices for the error(13)."}},
        {"slot 3 refused",
         &g_CallbackOwner,
         4,
         false,
         0,
         {L"ACTION: Init the device monitor.", L"ACTION: Register the notifications.",
          L"ERROR: Failed to register the notification of the device(3).",
          L"ERROR: Failed to init the device monitor."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case starts from fresh service globals, with the status handle as ServiceMain would
        // have stored it.
        ResetServiceState();
        g_hServiceStatus = kStatusHandle;
        m_pFakes->nNotifications = 0;
        m_pFakes->nCdromSearches = 0;
        m_pFakes->dwFailNotification = c.dwFailNotification;
        // Created already set, so the check below shows that InitDeviceMonitor resets it.
        HANDLE hEvent = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
        g_hServiceRunningEvent = hEvent;
        LogCapture log;
        InitDeviceMonitor(c.pOwner);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(hEvent, 0)) << "the event is reset";
        ASSERT_NE(nullptr, g_pDeviceMonitor);
        EXPECT_EQ(c.bArmed ? &DeviceActionCallback : nullptr, g_pDeviceMonitor->callback);
        // An unarmed monitor keeps neither the callback nor the owner it was given.
        EXPECT_EQ(c.bArmed ? c.pOwner : nullptr, g_pDeviceMonitor->owner);
        EXPECT_EQ(c.nCdromSearches, m_pFakes->nCdromSearches.load());
        EXPECT_EQ(c.log, log.Lines());
        ::CloseHandle(hEvent);
        g_hServiceRunningEvent = nullptr;
    }
}

// --- RunService with a scripted dispatcher --------------------------------------------------

TEST_F(RuntimeTest, RunServiceDispatchesThenJoinsTheInitThread) {
    // Runs the whole path through FakeDispatcher: ServiceMain on its own thread, the init thread's
    // work, then a stop once the init thread has ended or after 10000 ms.
    LogCapture log;
    RunService();
    // The init thread, and the device worker it started once the start-up eject was done.
    EXPECT_EQ((std::vector<LPVOID>{&g_CallbackOwner, &g_CallbackOwner}), m_pFakes->threadParams);
    EXPECT_EQ(nullptr, g_hInitServiceThread);
    EXPECT_EQ(nullptr, g_hDeviceWorkerThread);
    // RunService closes both thread handles and clears both globals once the threads have ended.
    EXPECT_EQ(2u, m_pFakes->closedHandles.size()) << "the init thread's and the worker's handles";
    ASSERT_EQ(2u, m_pFakes->reports.size());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), m_pFakes->reports[0].dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), m_pFakes->reports[1].dwCurrentState);
    // The init thread saw the running event, registered all seven classes, and looked for a CD-ROM.
    EXPECT_EQ(7, m_pFakes->nNotifications);
    EXPECT_EQ(1, m_pFakes->nCdromSearches.load());
    EXPECT_TRUE(log.Has(L"ACTION: Start the control dispather of the service."));
    EXPECT_TRUE(log.Has(L"ACTION: Detect the kolvar CDROM."));
    EXPECT_FALSE(log.Has(L"ERROR: Failed to WaitForSingleObject."));
}

// The dispatcher fails while the init thread times out on the running event; the init thread's
// error comes second to last and the dispatcher failure last, so its error is logged only after
// the init thread has ended.
TEST_F(RuntimeTest, DispatcherFailureIsReportedAfterTheInitThreadGaveUp) {
    m_pFakes->dwDispatcherError = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    m_pFakes->bTimeOutStartWait = true;
    LogCapture log;
    RunService();
    EXPECT_EQ(nullptr, g_hInitServiceThread);
    EXPECT_EQ(std::vector<DWORD>{10000}, m_pFakes->timedWaits);
    std::vector<std::wstring> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(L"ERROR: Failed to WaitForSingleObject.", lines[lines.size() - 2]);
    EXPECT_EQ(L"ERROR: Failed to start the control dispather of the service for the error(1063).",
              lines.back());
}

TEST_F(RuntimeTest, NoInitThreadMeansNoDispatcher) {
    m_pFakes->dwFailThread = ERROR_NOT_ENOUGH_MEMORY;
    // Any dispatcher call would log this error, so a log without it proves the dispatcher never
    // ran.
    m_pFakes->dwDispatcherError = 1; // would show in the log if it were called
    LogCapture log;
    RunService();
    // The thread creation failure is logged as error(8), ERROR_NOT_ENOUGH_MEMORY.
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Init the service.",
                                         L"ERROR: Failed to init the service for the error(8)."}),
              log.Lines());
    // The running event is created before the init thread is asked for, so it exists even when
    // that request fails.
    EXPECT_NE(nullptr, g_hServiceRunningEvent);
}

} // namespace
