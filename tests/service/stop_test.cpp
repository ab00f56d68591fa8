// Stopping promptly, as the control manager delivers the stop: one control at a time, on the
// dispatcher's thread, each only after the handler returned from the one before. A stop that comes
// while the device work waits (the start-up eject's or the device worker's 15 s before the
// follow-up, the 2 s between host lookups, the 5 s before the launch) ends that wait and skips the
// rest; one that comes while a request is in flight is pending, its check point advancing within
// every wait hint, until the request returns; actions still waiting are discarded; STOPPED comes
// when nothing of the service runs. The whole runtime runs (RunService, a scripted control
// dispatcher, the init thread, the device worker) with the simulated modem, whose waits pass no
// real time.
#include "modem_service_test.h"

#include "device_monitor.h"
#include "genie_launch.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Dispatcher {
    std::vector<SERVICE_STATUS> reports;
    HANDLE hStopped = nullptr; // set by the SERVICE_STOPPED report
    std::function<void()> script;
    DWORD dwThread = 0; // the one thread that delivers controls
} * g_pDispatcher;

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS pStatus) {
    g_pDispatcher->reports.push_back(*pStatus);
    if (pStatus->dwCurrentState == SERVICE_STOPPED)
        ::SetEvent(g_pDispatcher->hStopped);
    return TRUE;
}

DWORD WINAPI ServiceMainEntry(LPVOID pEntry) {
    static_cast<const SERVICE_TABLE_ENTRYW*>(pEntry)->lpServiceProc(0, nullptr);
    return 0;
}

// The one delivery path of the control manager: on the dispatcher's thread, a control only after
// the handler returned from the one before (a plain call does both).
void Deliver(DWORD dwControl, DWORD dwEventType = 0, LPVOID pData = nullptr) {
    EXPECT_EQ(g_pDispatcher->dwThread, ::GetCurrentThreadId()) << "a control delivered beside the dispatcher";
    ServiceCtrlHandlerEx(dwControl, dwEventType, pData, nullptr);
}

void DeliverDeviceEvent(DWORD dwEventType, const std::wstring& csName) {
    std::vector<BYTE> record = MakeInterfaceEvent(csName);
    Deliver(SERVICE_CONTROL_DEVICEEVENT, dwEventType, record.data());
}

// Delivers the events the modem made so far; the work they cause runs on, unwaited for.
void DeliverModemEvents(ModemModel& modem) {
    for (const ModemModel::Event& e : modem.TakeEvents())
        DeliverDeviceEvent(e.eventType, e.name);
}

// The control manager: runs the service main function, then the test's script of controls; like
// the real dispatcher it returns only once the service has reported itself stopped.
BOOL WINAPI ScriptedDispatcher(const SERVICE_TABLE_ENTRYW* pTable) {
    g_pDispatcher->dwThread = ::GetCurrentThreadId();
    HANDLE hMain =
        ::CreateThread(nullptr, 0, ServiceMainEntry, const_cast<SERVICE_TABLE_ENTRYW*>(pTable), 0, nullptr);
    ::WaitForSingleObject(hMain, INFINITE);
    ::CloseHandle(hMain);
    g_pDispatcher->script();
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_pDispatcher->hStopped, 20000))
        << "the service never reported itself stopped";
    return TRUE;
}

// The modem service's fixture, with the control manager's dispatcher scripted and every status
// report kept whole.
class StopTest : public ModemServiceTest {
  protected:
    void SetUp() override {
        ModemServiceTest::SetUp();
        m_dispatcher = Dispatcher{};
        m_dispatcher.hStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_pDispatcher = &m_dispatcher;
        g_Platform.SetServiceStatus = RecordStatus;
        g_Platform.StartServiceCtrlDispatcherW = ScriptedDispatcher;
        m_hWaitHeld = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hRequestInFlight = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_pModem->hWaitHeld = m_hWaitHeld;
        m_pModem->hRequestInFlight = m_hRequestInFlight;
    }
    void TearDown() override {
        for (HANDLE h : {g_hServiceStopEvent, g_hServiceStoppedEvent, m_dispatcher.hStopped, m_hWaitHeld,
                         m_hRequestInFlight}) {
            if (h != nullptr)
                ::CloseHandle(h);
        }
        ModemServiceTest::TearDown();
        g_pDispatcher = nullptr;
    }

    // The waits the service made on its stop event, by length, in order.
    std::vector<DWORD> StopEventWaits() const { return WaitsOn(L"WaitForSingleObject stop "); }
    // The stop's progress waits between two check points.
    std::vector<DWORD> ProgressWaits() const { return WaitsOn(L"WaitForSingleObject stopped "); }
    std::vector<DWORD> WaitsOn(const std::wstring& prefix) const {
        std::vector<DWORD> waits;
        for (const std::wstring& call : m_pModem->Calls()) {
            if (call.rfind(prefix, 0) == 0)
                waits.push_back(static_cast<DWORD>(std::stoul(call.substr(prefix.size()))));
        }
        return waits;
    }

    std::vector<DWORD> States() const {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS& s : m_dispatcher.reports)
            states.push_back(s.dwCurrentState);
        return states;
    }

    // Waits (bounded) for the event the script needs before its next control.
    static void Await(HANDLE h, const char* pszWhat) {
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(h, 20000)) << "never came: " << pszWhat;
    }

    Dispatcher m_dispatcher;
    HANDLE m_hWaitHeld = nullptr;
    HANDLE m_hRequestInFlight = nullptr;
};

constexpr DWORD kRunning = SERVICE_RUNNING, kPending = SERVICE_STOP_PENDING, kStopped = SERVICE_STOPPED;

const wchar_t kStopLine[] =
    L"INFO: The service is stopping: the wait ends and the rest of its work is skipped.";

// Every pending report carries the wait hint and a check point one above the last; a final one
// carries neither; nothing follows STOPPED.
void ExpectReportsInOrder(const std::vector<SERVICE_STATUS>& reports) {
    DWORD dwCheckPoint = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        const SERVICE_STATUS& s = reports[i];
        if (s.dwCurrentState == kPending) {
            EXPECT_EQ(kStopWaitHintMs, s.dwWaitHint);
            EXPECT_EQ(++dwCheckPoint, s.dwCheckPoint) << "report " << i;
        } else {
            EXPECT_EQ(0u, s.dwWaitHint);
            EXPECT_EQ(0u, s.dwCheckPoint);
        }
        if (s.dwCurrentState == kStopped) {
            EXPECT_EQ(reports.size() - 1, i) << "a report after STOPPED";
        }
    }
}

TEST_F(StopTest, AStopDeliveredDuringEachWaitEndsItSkipsTheRestAndIsPendingUntilTheWorkEnded) {
    enum class StopAt { AfterTheWork, HeldWait, RequestInFlight };
    const struct Case {
        const char* pszName;
        bool bPluggedAtStart;  // else plugged in by the script, after the start
        ModemModel::Mode mode; // the mode it shows
        DWORD msToSwitch;      // a slow modem is still a CD-ROM when the follow-up is due
        int nLookupsBeforeResolve;
        StopAt stopAt;
        int nHeldWait;               // which wait on the stop event the stop comes in
        std::vector<DWORD> waits;    // the waits on the stop event, in order
        size_t nRequests, nBrowsers; // what reached the modem and the user
        const wchar_t* pszLogged;    // a line the run must have logged
    } cases[] = {
        {"start-up eject, no stop",
         true,
         ModemModel::Mode::First,
         20000,
         0,
         StopAt::AfterTheWork,
         0,
         {15000},
         2,
         0,
         L"INFO: CMRegistryGetFlag( 0 )."},
        {"start-up eject's follow-up wait",
         true,
         ModemModel::Mode::First,
         20000,
         0,
         StopAt::HeldWait,
         1,
         {15000},
         1,
         0,
         L"INFO: CMRegistryGetFlag( 0 )."},
        {"start-up eject's request in flight",
         true,
         ModemModel::Mode::First,
         20000,
         0,
         StopAt::RequestInFlight,
         0,
         {15000},
         1,
         0,
         L"INFO: CMRegistryGetFlag( 0 )."},
        {"device worker's follow-up wait",
         false,
         ModemModel::Mode::First,
         20000,
         0,
         StopAt::HeldWait,
         1,
         {15000},
         1,
         0,
         L"ACTION: DoEjectCDROM."},
        {"device worker's request in flight",
         false,
         ModemModel::Mode::First,
         20000,
         0,
         StopAt::RequestInFlight,
         0,
         {15000},
         1,
         0,
         L"ACTION: DoEjectCDROM."},
        {"launch, no stop",
         false,
         ModemModel::Mode::Network,
         0,
         2,
         StopAt::AfterTheWork,
         0,
         {2000, 2000, 5000},
         0,
         1,
         L"ACTION: iCount =2."},
        {"host lookups' pause",
         false,
         ModemModel::Mode::Network,
         0,
         5,
         StopAt::HeldWait,
         2,
         {2000, 2000},
         0,
         0,
         L"ACTION: iCount =1."},
        {"pause before the launch",
         false,
         ModemModel::Mode::Network,
         0,
         0,
         StopAt::HeldWait,
         1,
         {5000},
         0,
         0,
         L"ACTION: iCount =0."},
    };
    // Lines of work that a stop must end: none of them may follow it.
    const wchar_t* kWorkLines[] = {L"ACTION: Queue the",
                                   L"ACTION: DoEjectCDROM.",
                                   L"ACTION: Get the classed devices.",
                                   L"ACTION: Send the stop unit command",
                                   L"HOST IP:",
                                   L"ACTION: Get the session ID.",
                                   L"ACTION: Start the genie."};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        TearDown();
        SetUp();
        m_pModem->msToSwitch = c.msToSwitch;
        m_pModem->lookupsBeforeResolve = c.nLookupsBeforeResolve;
        m_pModem->holdWait = c.nHeldWait;
        m_pModem->msRequestInFlight = c.stopAt == StopAt::RequestInFlight ? 12000 : 0;
        if (c.bPluggedAtStart)
            m_pModem->PlugIn(c.mode);
        m_dispatcher.script = [&] {
            if (!c.bPluggedAtStart) {
                // The start-up detection has found nothing: the modem comes afterwards.
                Await(g_hInitServiceThread, "the end of the init thread");
                m_pModem->PlugIn(c.mode);
                DeliverModemEvents(*m_pModem);
            }
            switch (c.stopAt) {
            case StopAt::AfterTheWork:
                Await(g_hInitServiceThread, "the end of the init thread");
                EXPECT_TRUE(WaitForDeviceWorkDone(20000));
                break;
            case StopAt::HeldWait:
                Await(m_hWaitHeld, "the wait to stop in");
                break;
            case StopAt::RequestInFlight:
                Await(m_hRequestInFlight, "the request to stop under");
                break;
            }
            Deliver(SERVICE_CONTROL_STOP);
        };
        LogCapture log;
        RunService();

        EXPECT_EQ(c.waits, StopEventWaits());
        for (const std::wstring& call : m_pModem->Calls())
            EXPECT_NE(0u, call.rfind(L"Sleep ", 0)) << "every long wait is one on the stop event";
        EXPECT_EQ(c.nRequests, m_pModem->Requests().size());
        EXPECT_EQ(c.nBrowsers, m_pModem->UserProcesses().size());
        std::vector<DWORD> states = States();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(kRunning, states.front());
        EXPECT_EQ(kStopped, states.back());
        size_t nPending = std::count(states.begin(), states.end(), kPending);
        switch (c.stopAt) {
        case StopAt::AfterTheWork:
            EXPECT_EQ(0u, nPending);
            break;
        case StopAt::HeldWait:
            EXPECT_EQ(1u, nPending) << "the wait ends at once: one pending report";
            break;
        case StopAt::RequestInFlight:
            // The request takes 12 s more: the check point advanced each second of it.
            EXPECT_GE(nPending, 12u);
            for (DWORD ms : ProgressWaits())
                EXPECT_LT(ms, kStopWaitHintMs) << "the check point must advance within the wait hint";
            break;
        }
        ExpectReportsInOrder(m_dispatcher.reports);
        EXPECT_EQ(nullptr, g_hInitServiceThread) << "RunService returned after joining the init thread";
        EXPECT_EQ(nullptr, g_hDeviceWorkerThread) << "and the device worker";

        // The stop, then (when it ended a wait) its own line, and no more work.
        std::vector<std::wstring> lines = log.Lines();
        EXPECT_TRUE(log.Has(c.pszLogged)) << JoinLines(lines);
        auto stop = std::find(lines.begin(), lines.end(), L"ACTION: Terminate the genie.");
        ASSERT_NE(lines.end(), stop) << JoinLines(lines);
        EXPECT_EQ(c.stopAt != StopAt::AfterTheWork ? 1 : 0, std::count(stop, lines.end(), kStopLine))
            << JoinLines(lines);
        for (auto at = stop; at != lines.end(); ++at) {
            for (const wchar_t* pszWork : kWorkLines)
                EXPECT_NE(0u, at->rfind(pszWork, 0))
                    << "work after the stop: " << testing::PrintToString(*at);
        }
    }
}

const std::wstring kNetworkName =
    L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}";

TEST_F(StopTest, ActionsWaitingBehindTheWorkAreDiscardedWithOneLineAndNoneRuns) {
    // The device worker waits before the follow-up eject while three launches queue up behind it.
    m_pModem->msToSwitch = 20000;
    m_pModem->holdWait = 1;
    m_dispatcher.script = [&] {
        Await(g_hInitServiceThread, "the end of the init thread");
        m_pModem->PlugIn(ModemModel::Mode::First);
        DeliverModemEvents(*m_pModem);
        Await(m_hWaitHeld, "the eject's wait");
        for (int i = 0; i < 3; ++i)
            DeliverDeviceEvent(DBT_DEVICEARRIVAL, kNetworkName);
        Deliver(SERVICE_CONTROL_STOP);
        // What the control manager might still hand over after the stop: nothing is queued.
        DeliverDeviceEvent(DBT_DEVICEARRIVAL, kNetworkName);
    };
    LogCapture log;
    RunService();
    EXPECT_EQ(1u, m_pModem->Requests().size());
    EXPECT_TRUE(m_pModem->UserProcesses().empty());
    EXPECT_EQ(0, m_pModem->Lookups());
    std::vector<std::wstring> lines = log.Lines();
    EXPECT_EQ(3, std::count(lines.begin(), lines.end(), L"ACTION: Queue the genie for the device worker."))
        << JoinLines(lines);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            L"INFO: The service is stopping: 3 waiting device action(s) discarded."))
        << JoinLines(lines);
    EXPECT_EQ(0, std::count(lines.begin(), lines.end(), L"ACTION: Init the genie.")) << JoinLines(lines);
    EXPECT_EQ((std::vector<DWORD>{kRunning, kPending, kStopped}), States());
}

TEST_F(StopTest, AnArrivalDuringTheStartupEjectWaitsItsTurnAndAStopLeavesItUnrun) {
    // The CD-ROM's arrival comes while the start-up eject waits: the handler returns at once, the
    // eject is queued behind the start-up eject, and the stop discards it.
    m_pModem->msToSwitch = 20000;
    m_pModem->holdWait = 1;
    m_pModem->PlugIn(ModemModel::Mode::First);
    m_dispatcher.script = [&] {
        Await(m_hWaitHeld, "the start-up eject's wait");
        DeliverModemEvents(*m_pModem);
        Deliver(SERVICE_CONTROL_STOP);
    };
    LogCapture log;
    RunService();
    EXPECT_EQ(1u, m_pModem->Requests().size()) << "only the start-up eject's first request";
    std::vector<std::wstring> lines = log.Lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), L"ACTION: Queue the eject for the device worker."))
        << JoinLines(lines);
    EXPECT_EQ(0, std::count(lines.begin(), lines.end(), L"ACTION: DoEjectCDROM.")) << JoinLines(lines);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), L"ACTION: Get the classed devices."))
        << "the queued eject looked for no CD-ROM: " << JoinLines(lines);
    EXPECT_TRUE(log.Has(L"INFO: The service is stopping: 1 waiting device action(s) discarded."));
    EXPECT_EQ(nullptr, g_hDeviceWorkerThread) << "no device worker was left behind";
    EXPECT_EQ((std::vector<DWORD>{kRunning, kPending, kStopped}), States());
}

} // namespace
