// Stopping promptly: a stop that comes during one of the service's own long waits (the start-up
// eject's or an eject worker's 15 s before the follow-up, the 2 s between host lookups, the 5 s
// before the launch) ends that wait, skips the rest of its work and is reported as pending until
// nothing of the service runs any more; without a stop the waits keep their lengths. The whole
// runtime runs (RunService, a scripted control dispatcher, the init thread, the workers) with the
// simulated modem, whose waits pass no real time.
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

// The control manager: runs the service main function, then the test's script of controls; like
// the real dispatcher it returns only once the service has reported itself stopped.
BOOL WINAPI ScriptedDispatcher(const SERVICE_TABLE_ENTRYW* pTable) {
    HANDLE hMain =
        ::CreateThread(nullptr, 0, ServiceMainEntry, const_cast<SERVICE_TABLE_ENTRYW*>(pTable), 0, nullptr);
    ::WaitForSingleObject(hMain, INFINITE);
    ::CloseHandle(hMain);
    g_pDispatcher->script();
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_pDispatcher->hStopped, 10000))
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
    }
    void TearDown() override {
        for (HANDLE h : {g_hServiceStopEvent, m_dispatcher.hStopped}) {
            if (h != nullptr)
                ::CloseHandle(h);
        }
        ModemServiceTest::TearDown();
        g_pDispatcher = nullptr;
    }

    // The waits the service made on its stop event, by length, in order.
    std::vector<DWORD> StopEventWaits() const {
        std::vector<DWORD> waits;
        const std::wstring prefix = L"WaitForSingleObject stop ";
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

    Dispatcher m_dispatcher;
};

constexpr DWORD kRunning = SERVICE_RUNNING, kPending = SERVICE_STOP_PENDING, kStopped = SERVICE_STOPPED;

TEST_F(StopTest, AStopDuringEachWaitEndsItSkipsTheRestAndIsPendingUntilTheWorkEnded) {
    const struct Case {
        const char* pszName;
        bool bPluggedAtStart;  // else plugged in by the script, after the start
        ModemModel::Mode mode; // the mode it shows
        DWORD msToSwitch;      // a slow modem is still a CD-ROM when the follow-up is due
        int nLookupsBeforeResolve;
        int nStopDuringWait;         // 0: the stop comes after the work, from the script
        std::vector<DWORD> waits;    // the waits on the stop event, in order
        size_t nRequests, nBrowsers; // what reached the modem and the user
        std::vector<DWORD> states;
        const wchar_t* pszLogged; // a line the run must have logged
    } cases[] = {
        {"start-up eject, no stop",
         true,
         ModemModel::Mode::First,
         20000,
         0,
         0,
         {15000},
         2,
         0,
         {kRunning, kStopped},
         L"INFO: CMRegistryGetFlag( 0 )."},
        {"start-up eject's follow-up wait",
         true,
         ModemModel::Mode::First,
         20000,
         0,
         1,
         {15000},
         1,
         0,
         {kRunning, kPending, kStopped},
         L"INFO: CMRegistryGetFlag( 0 )."},
        {"eject worker's follow-up wait",
         false,
         ModemModel::Mode::First,
         20000,
         0,
         1,
         {15000},
         1,
         0,
         {kRunning, kPending, kStopped},
         L"ACTION: DoEjectCDROM."},
        {"launch, no stop",
         false,
         ModemModel::Mode::Network,
         0,
         2,
         0,
         {2000, 2000, 5000},
         0,
         1,
         {kRunning, kStopped},
         L"ACTION: iCount =2."},
        {"host lookups' pause",
         false,
         ModemModel::Mode::Network,
         0,
         5,
         2,
         {2000, 2000},
         0,
         0,
         {kRunning, kPending, kStopped},
         L"ACTION: iCount =1."},
        {"pause before the launch",
         false,
         ModemModel::Mode::Network,
         0,
         0,
         1,
         {5000},
         0,
         0,
         {kRunning, kPending, kStopped},
         L"ACTION: iCount =0."},
    };
    // Lines of work that a stop must end: none of them may follow it.
    const wchar_t* kWorkLines[] = {L"ACTION: CreateThread",
                                   L"ACTION: Get the classed devices.",
                                   L"ACTION: Send the stop unit command",
                                   L"HOST IP:",
                                   L"ACTION: Get the session ID.",
                                   L"ACTION: Start the genie."};
    const std::wstring kStopLine =
        L"INFO: The service is stopping: the wait ends and the rest of its work is skipped.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        TearDown();
        SetUp();
        m_pModem->msToSwitch = c.msToSwitch;
        m_pModem->lookupsBeforeResolve = c.nLookupsBeforeResolve;
        m_pModem->stopDuringWait = c.nStopDuringWait;
        if (c.bPluggedAtStart)
            m_pModem->PlugIn(c.mode);
        m_dispatcher.script = [&] {
            if (!c.bPluggedAtStart) {
                // The start-up detection has found nothing: the modem comes afterwards.
                WaitForSingleObject(g_hInitServiceThread, 10000);
                m_pModem->PlugIn(c.mode);
                DeliverEvents();
            }
            if (c.nStopDuringWait == 0) {
                WaitForSingleObject(g_hInitServiceThread, 10000);
                ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
            }
        };
        LogCapture log;
        RunService();

        EXPECT_EQ(c.waits, StopEventWaits());
        for (const std::wstring& call : m_pModem->Calls())
            EXPECT_NE(0u, call.rfind(L"Sleep ", 0)) << "every long wait is one on the stop event";
        EXPECT_EQ(c.nRequests, m_pModem->Requests().size());
        EXPECT_EQ(c.nBrowsers, m_pModem->UserProcesses().size());
        EXPECT_EQ(c.states, States());
        for (const SERVICE_STATUS& s : m_dispatcher.reports) {
            EXPECT_EQ(s.dwCurrentState == kPending ? 5000u : 0u, s.dwWaitHint);
            EXPECT_EQ(s.dwCurrentState == kPending ? 1u : 0u, s.dwCheckPoint);
        }
        EXPECT_EQ(nullptr, g_hInitServiceThread) << "RunService returned after joining the init thread";

        // The stop, then (when it ended a wait) its own line, and no more work.
        std::vector<std::wstring> lines = log.Lines();
        EXPECT_TRUE(log.Has(c.pszLogged)) << JoinLines(lines);
        auto stop = std::find(lines.begin(), lines.end(), L"ACTION: Terminate the genie.");
        ASSERT_NE(lines.end(), stop) << JoinLines(lines);
        EXPECT_EQ(c.nStopDuringWait != 0 ? 1 : 0, std::count(stop, lines.end(), kStopLine))
            << JoinLines(lines);
        for (auto at = stop; at != lines.end(); ++at) {
            for (const wchar_t* pszWork : kWorkLines)
                EXPECT_NE(0u, at->rfind(pszWork, 0))
                    << "work after the stop: " << testing::PrintToString(*at);
        }
    }
}

TEST_F(StopTest, AfterAStopNoNewWorkBegins) {
    // A stop during the start-up eject's wait, then the CD-ROM's arrival as the bridged build would
    // still hand it over: no worker starts and nothing more reaches the modem.
    m_pModem->msToSwitch = 20000;
    m_pModem->stopDuringWait = 1;
    m_pModem->PlugIn(ModemModel::Mode::First);
    m_dispatcher.script = [&] {
        WaitForSingleObject(g_hInitServiceThread, 10000);
        DeliverEvents();
    };
    LogCapture log;
    RunService();
    EXPECT_EQ(1u, m_pModem->Requests().size());
    EXPECT_FALSE(log.Has(L"ACTION: CreateThread g_DoEjectCDROMThread.")) << JoinLines(log.Lines());
    EXPECT_EQ((std::vector<DWORD>{kRunning, kPending, kStopped}), States());
}

// --- an eject waiting its turn behind the start-up eject when the stop comes ----------------------

struct Turns {
    decltype(g_Platform.WaitForSingleObject) pfnModelWait = nullptr;
    decltype(g_Platform.AcquireSRWLockExclusive) pfnAcquire = nullptr;
    std::function<void()> deliver; // hands the arrivals over on a thread of their own
    HANDLE hSecondWaits = nullptr; // a second eject has asked for its turn
    HANDLE hDelivery = nullptr;
    int nAcquires = 0;
    bool bStopped = false;
} * g_pTurns;

DWORD WINAPI DeliverOnItsOwnThread(LPVOID) {
    g_pTurns->deliver();
    return 0;
}

VOID WINAPI NoteTurn(PSRWLOCK pLock) {
    if (++g_pTurns->nAcquires == 2)
        ::SetEvent(g_pTurns->hSecondWaits);
    g_pTurns->pfnAcquire(pLock);
}

// During the start-up eject's wait the CD-ROM's arrival comes (as the bridged build hands it over,
// on its own thread); once its eject waits for its turn, the stop comes.
DWORD WINAPI StopOnceTheSecondEjectWaits(HANDLE h, DWORD dwMs) {
    if (h == g_hServiceStopEvent && !g_pTurns->bStopped) {
        g_pTurns->bStopped = true;
        g_pTurns->hDelivery = ::CreateThread(nullptr, 0, DeliverOnItsOwnThread, nullptr, 0, nullptr);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(g_pTurns->hSecondWaits, 10000))
            << "the arrival's eject never asked for its turn";
        ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    }
    return g_pTurns->pfnModelWait(h, dwMs);
}

TEST_F(StopTest, AnEjectWaitingItsTurnBehindTheStoppedOneSendsNothing) {
    m_pModem->msToSwitch = 20000; // still a CD-ROM when the second eject would look
    m_pModem->PlugIn(ModemModel::Mode::First);
    Turns turns;
    g_pTurns = &turns;
    turns.hSecondWaits = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    turns.pfnModelWait = g_Platform.WaitForSingleObject;
    turns.pfnAcquire = g_Platform.AcquireSRWLockExclusive;
    turns.deliver = [&] { DeliverEvents(); };
    g_Platform.WaitForSingleObject = StopOnceTheSecondEjectWaits;
    g_Platform.AcquireSRWLockExclusive = NoteTurn;
    m_dispatcher.script = [] {};
    LogCapture log;
    RunService();
    ASSERT_NE(nullptr, turns.hDelivery);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(turns.hDelivery, 10000));
    ::CloseHandle(turns.hDelivery);
    ::CloseHandle(turns.hSecondWaits);
    g_pTurns = nullptr;

    EXPECT_EQ(1u, m_pModem->Requests().size()) << "only the start-up eject's first request";
    std::vector<std::wstring> lines = log.Lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), L"ACTION: DoEjectCDROM.")) << JoinLines(lines);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), L"ACTION: Get the classed devices."))
        << "the waiting eject looked for no CD-ROM: " << JoinLines(lines);
    EXPECT_EQ((std::vector<DWORD>{kRunning, kPending, kStopped}), States());
}

} // namespace
