// The service process under the control manager: the dispatcher, the state reports, the control
// handler, the init thread and the device worker.
#include "service_runtime.h"
#include "cdrom_eject.h"
#include "genie_launch.h"
#include "interface_name.h"
#include "platform.h"
#include "service_commands.h"
#include "service_events.h"
#include "service_log.h"

HANDLE g_hServiceRunningEvent = nullptr;
HANDLE g_hServiceStoppedEvent = nullptr;
HANDLE g_hInitServiceThread = nullptr;
HANDLE g_hDeviceWorkerThread = nullptr;
HANDLE g_hStopProgressThread = nullptr;
SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;
SERVICE_STATUS g_ServiceStatus = {};
BOOL g_bResumeFromSuspend = FALSE;
CALLBACK_OWNER g_CallbackOwner;

namespace {

constexpr wchar_t kStopFailure[] = L"ERROR: Failed to stop the service for the error(%d).\r\n";

// Keeps the stop's reports in order (the last "pending" never follows the "stopped") and guards
// the status record while the handler and the stop's progress thread both report. Held only for
// moments; taken before the device work's own lock, never after it.
SRWLOCK g_ReportLock = SRWLOCK_INIT;
bool g_bStopBegun = false;       // under g_ReportLock
bool g_bStoppedReported = false; // under g_ReportLock

// Reports a state with the given check point and wait hint; on failure logs the control's message
// with the system error code. Called under g_ReportLock.
void ReportStatus(DWORD dwState, const wchar_t* pszFailure, DWORD dwCheckPoint, DWORD dwWaitHint) {
    g_ServiceStatus.dwCurrentState = dwState;
    if (dwState == SERVICE_STOPPED)
        g_ServiceStatus.dwWin32ExitCode = 0;
    g_ServiceStatus.dwCheckPoint = dwCheckPoint;
    g_ServiceStatus.dwWaitHint = dwWaitHint;
    // Told before the control manager hears it: once stopped, the process may end at any moment.
    if (dwState == SERVICE_STOPPED)
        ReportServiceEvent<SENQUILL_STOPPED>();
    if (!g_Platform.SetServiceStatus(g_hServiceStatus, &g_ServiceStatus))
        CMWriteLog(pszFailure, ::GetLastError());
}

// A final state: neither check point nor wait hint.
void ReportState(DWORD dwState, const wchar_t* pszFailure) {
    ReportStatus(dwState, pszFailure, 0, 0);
}

// Under g_ReportLock: nothing of the service runs any more.
void ReportStoppedLocked() {
    ReportState(SERVICE_STOPPED, kStopFailure);
    g_bStoppedReported = true;
    if (g_hServiceStoppedEvent != nullptr)
        g_Platform.SetEvent(g_hServiceStoppedEvent);
}

// The last work to end after a stop reports the service stopped.
void EndServiceWork(bool bDeviceAction) {
    ::AcquireSRWLockExclusive(&g_ReportLock);
    if (bDeviceAction ? EndDeviceAction() : EndWork())
        ReportStoppedLocked();
    ::ReleaseSRWLockExclusive(&g_ReportLock);
}

// While a request or lookup already under way finishes, the stop stays pending; its check point
// advances well within each wait hint so that whoever watches it sees progress, not a hang.
DWORD WINAPI StopProgressThreadProc(LPVOID) {
    for (DWORD dwCheckPoint = 2;; ++dwCheckPoint) {
        if (g_Platform.WaitForSingleObject(g_hServiceStoppedEvent, kStopCheckPointMs) != WAIT_TIMEOUT)
            return 0;
        ::AcquireSRWLockExclusive(&g_ReportLock);
        bool bStopped = g_bStoppedReported;
        if (!bStopped)
            ReportStatus(SERVICE_STOP_PENDING, kStopFailure, dwCheckPoint, kStopWaitHintMs);
        ::ReleaseSRWLockExclusive(&g_ReportLock);
        if (bStopped)
            return 0;
    }
}

// The control manager, the setup and the user take "stopped" to mean that the program no longer
// runs and its file may go: while a request or lookup of the service still runs, the stop is only
// pending. Every wait of the service's own ends at the stop event, and the actions still waiting
// are dropped.
void StopService() {
    CMWriteLog(L"ACTION: Terminate the genie.\r\n");
    if (g_GenieProcessInfo.hProcess != nullptr)
        g_Platform.TerminateProcess(g_GenieProcessInfo.hProcess, 0);
    ::AcquireSRWLockExclusive(&g_ReportLock);
    size_t nDiscarded = 0;
    bool bWorkRuns = SignalStop(&nDiscarded);
    if (g_bStopBegun) {
        // A second stop, or a shutdown after the stop: it is pending or done already.
    } else if (bWorkRuns) {
        ReportStatus(SERVICE_STOP_PENDING, kStopFailure, 1, kStopWaitHintMs);
        if (g_hStopProgressThread == nullptr && g_hServiceStoppedEvent != nullptr)
            g_hStopProgressThread =
                g_Platform.CreateThread(nullptr, 0, StopProgressThreadProc, nullptr, 0, nullptr);
    } else {
        ReportStoppedLocked();
    }
    g_bStopBegun = true;
    ::ReleaseSRWLockExclusive(&g_ReportLock);
    if (nDiscarded > 0)
        ReportWaitingActionsDiscarded(nDiscarded);
}

// Pause and continue change only the reported state, and not once the stop has begun.
void ReportPauseOrContinue(DWORD dwState, const wchar_t* pszFailure) {
    ::AcquireSRWLockExclusive(&g_ReportLock);
    if (!g_bStopBegun)
        ReportState(dwState, pszFailure);
    ::ReleaseSRWLockExclusive(&g_ReportLock);
}

void HandleDeviceEvent(DWORD dwEventType, LPVOID lpEventData) {
    if (dwEventType == DBT_DEVICEARRIVAL && g_bResumeFromSuspend) {
        // After a resume the modem's network interface comes back on its own; that arrival
        // must not open the browser a second time.
        std::u16string csName = ifname::ToUpperAscii(InterfaceNameOf(lpEventData));
        if (ifname::NamesModemNetworkInterface(csName)) {
            CMWriteLog(L"ACTION: Detect g_bResumeFromSuspend = FALSE.\r\n");
            g_bResumeFromSuspend = FALSE;
            return;
        }
    } else if (dwEventType != DBT_DEVICEARRIVAL && dwEventType != DBT_DEVICEREMOVECOMPLETE) {
        return;
    }
    CMWriteLog(L"ACTION: Detect the kolvar device.\r\n");
    DetectDevice(lpEventData, dwEventType);
}

void JoinAndClose(HANDLE* phThread) {
    if (*phThread == nullptr)
        return;
    g_Platform.WaitForSingleObject(*phThread, INFINITE);
    g_Platform.CloseHandle(*phThread);
    *phThread = nullptr;
}

} // namespace

void ResetServiceRuntime() {
    ::AcquireSRWLockExclusive(&g_ReportLock);
    g_bStopBegun = false;
    g_bStoppedReported = false;
    ::ReleaseSRWLockExclusive(&g_ReportLock);
    ResetDeviceWork();
}

void RunService() {
    g_hServiceRunningEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServiceStopEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServiceStoppedEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);

    CMWriteLog(L"ACTION: Init the service.\r\n");
    BeginWork(); // the init thread, counted before it can run
    g_hInitServiceThread =
        g_Platform.CreateThread(nullptr, 0, InitServiceThreadProc, &g_CallbackOwner, 0, nullptr);
    if (g_hInitServiceThread == nullptr) {
        DWORD dwError = ::GetLastError();
        EndWork();
        CMWriteLog(L"ERROR: Failed to init the service for the error(%d).\r\n", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Start the control dispather of the service.\r\n");
    SERVICE_TABLE_ENTRYW stTable[] = {{g_szServiceName, ServiceMain}, {nullptr, nullptr}};
    BOOL bDispatched = g_Platform.StartServiceCtrlDispatcherW(stTable);
    DWORD dwError = ::GetLastError();

    // The init thread starts the device worker, so it is joined first.
    JoinAndClose(&g_hInitServiceThread);
    JoinAndClose(&g_hDeviceWorkerThread);
    JoinAndClose(&g_hStopProgressThread);
    if (!bDispatched)
        CMWriteLog(L"ERROR: Failed to start the control dispather of the service for the error(%d).\r\n",
                   dwError);
}

DWORD WINAPI InitServiceThreadProc(LPVOID pOwner) {
    CMWriteLog(L"ACTION: Q Init the service.\r\n");
    InitDeviceMonitor(pOwner);
    EndServiceWork(false);
    return 0;
}

void InitDeviceMonitor(void* pOwner) {
    g_pDeviceMonitor = new DeviceMonitor{};
    CMWriteLog(L"ACTION: Init the device monitor.\r\n");

    DWORD dwWait = g_Platform.WaitForSingleObject(g_hServiceRunningEvent, kServiceRunningWaitMs);
    g_Platform.ResetEvent(g_hServiceRunningEvent);
    if (dwWait != WAIT_OBJECT_0) {
        CMWriteLog(L"ERROR: Failed to WaitForSingleObject.\r\n");
        return;
    }

    // Armed before registering: the system may deliver an arrival as soon as a class is
    // registered, even before the registration call has returned. Such an arrival waits in the
    // queue until the device worker starts.
    if (pOwner != nullptr) {
        g_pDeviceMonitor->callback = DeviceActionCallback;
        g_pDeviceMonitor->owner = pOwner;
    }
    int bRegistered = 0;
    RegisterNotifications(&bRegistered);
    if (!bRegistered) {
        // A partly registered monitor stays quiet, as one that registered nothing.
        g_pDeviceMonitor->owner = nullptr;
        g_pDeviceMonitor->callback = nullptr;
        CMWriteLog(L"ERROR: Failed to init the device monitor.\r\n");
        return;
    }
    if (pOwner == nullptr)
        CMWriteLog(L"ERROR: Failed due to an invalid callback.\r\n");

    // A modem plugged in before the service started sends no arrival: look for it now, unless the
    // service is already stopping.
    if (StopRequested())
        return;
    CMWriteLog(L"ACTION: Detect the kolvar CDROM.\r\n");
    DoEjectCDROM();

    // Only now the queued actions run: the start-up eject and the device worker never work at
    // the same time.
    if (pOwner == nullptr || StopRequested())
        return;
    CMWriteLog(L"ACTION: Start the device worker.\r\n");
    g_hDeviceWorkerThread = g_Platform.CreateThread(nullptr, 0, DeviceWorkerThreadProc, pOwner, 0, nullptr);
    if (g_hDeviceWorkerThread == nullptr)
        CMWriteLog(L"ERROR: Failed to start the device worker for the error(%d).\r\n", ::GetLastError());
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_ServiceStatus.dwServiceType = SERVICE_WIN32;
    g_ServiceStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                         SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    g_ServiceStatus.dwWin32ExitCode = 0;
    g_ServiceStatus.dwServiceSpecificExitCode = 0;
    g_ServiceStatus.dwCheckPoint = 0;
    g_ServiceStatus.dwWaitHint = 0;

    CMWriteLog(L"ACTION: Register the control handler of the service.\r\n");
    g_hServiceStatus =
        g_Platform.RegisterServiceCtrlHandlerExW(g_szServiceName, ServiceCtrlHandlerEx, nullptr);
    if (g_hServiceStatus == nullptr) {
        CMWriteLog(L"ERROR: Failed to register the control handler of the service for the error(%d).\r\n",
                   ::GetLastError());
        return;
    }

    CMWriteLog(L"ACTION: Run the service.\r\n");
    g_ServiceStatus.dwCurrentState = SERVICE_RUNNING;
    g_ServiceStatus.dwCheckPoint = 0;
    g_ServiceStatus.dwWaitHint = 0;
    if (g_Platform.SetServiceStatus(g_hServiceStatus, &g_ServiceStatus)) {
        g_Platform.SetEvent(g_hServiceRunningEvent);
        ReportServiceEvent<SENQUILL_STARTED>();
    } else {
        CMWriteLog(L"ERROR: Failed to run the service for the error(%d).\r\n", ::GetLastError());
    }
}

DWORD WINAPI ServiceCtrlHandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID) {
    switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        StopService();
        break;
    case SERVICE_CONTROL_PAUSE:
        ReportPauseOrContinue(SERVICE_PAUSED, L"ERROR: Failed to pause the service for the error(%d).\r\n");
        break;
    case SERVICE_CONTROL_CONTINUE:
        ReportPauseOrContinue(SERVICE_RUNNING,
                              L"ERROR: Failed to continue the service for the error(%d).\r\n");
        break;
    case SERVICE_CONTROL_DEVICEEVENT:
        HandleDeviceEvent(dwEventType, lpEventData);
        break;
    case SERVICE_CONTROL_POWEREVENT:
        if (dwEventType == PBT_APMRESUMESUSPEND) {
            g_bResumeFromSuspend = TRUE;
            CMWriteLog(L"ACTION: g_bResumeFromSuspend = TRUE.\r\n");
        }
        break;
    default: // interrogate and anything else: nothing to do
        break;
    }
    return NO_ERROR;
}

// Said while the action is being queued, so that the line always comes before the worker's for it.
static void LogQueuedDeviceAction(const DeviceAction& stAction) {
    CMWriteLog(L"ACTION: Queue the %s for the device worker.\r\n",
               stAction.action == ACTION_LAUNCH_BROWSER ? L"genie" : L"eject");
}

void DeviceActionCallback(DeviceAction stAction, void* pOwner) {
    if (stAction.instanceId.empty()) {
        CMWriteLog(L"ERROR: Failed due to an invalid name.\r\n");
        return;
    }
    if (stAction.eventType != DBT_DEVICEARRIVAL && stAction.eventType != DBT_DEVICEREMOVECOMPLETE) {
        CMWriteLog(L"ERROR: Failed due to an invalid status.\r\n");
        return;
    }
    if (pOwner == nullptr) {
        CMWriteLog(L"ERROR: Failed due to an invalid callback owner.\r\n");
        return;
    }
    if (stAction.eventType != DBT_DEVICEARRIVAL ||
        (stAction.action != ACTION_LAUNCH_BROWSER && stAction.action != ACTION_EJECT_CDROM))
        return;
    // The control manager hands over one control at a time: the work is queued, never waited for
    // here. After a stop nothing new is queued: nothing more is sent to the device.
    bool bFull = false;
    if (!PostDeviceAction(stAction, pOwner, &bFull, LogQueuedDeviceAction) && bFull)
        ReportDeviceEventDropped(stAction);
    // stAction is this callback's own copy and is released on return.
}

DWORD WINAPI DeviceWorkerThreadProc(LPVOID) {
    QueuedDeviceAction stNext;
    while (TakeDeviceAction(&stNext)) {
        RunDeviceAction(stNext.stAction);
        EndServiceWork(true);
    }
    return 0;
}

void RunDeviceAction(const DeviceAction& stAction) {
    if (stAction.action == ACTION_LAUNCH_BROWSER) {
        CMWriteLog(L"ACTION: Init the genie.\r\n");
        StartGenie();
    } else if (stAction.action == ACTION_EJECT_CDROM) {
        CMWriteLog(L"ACTION: DoEjectCDROM.\r\n");
        DoEjectCDROM();
    }
}
