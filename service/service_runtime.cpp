#include "service_runtime.h"
#include "cdrom_eject.h"
#include "genie_launch.h"
#include "interface_name.h"
#include "platform.h"
#include "service_commands.h"
#include "service_events.h"
#include "service_log.h"

HANDLE g_hServiceRunningEvent = nullptr;
HANDLE g_hServiceStopEvent = nullptr;
bool g_bServiceStopping = false;
int g_nServiceWorkRunning = 0;
HANDLE g_hInitServiceThread = nullptr;
SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;
SERVICE_STATUS g_ServiceStatus = {};
BOOL g_bResumeFromSuspend = FALSE;
HANDLE g_InitGenieThread = nullptr;
HANDLE g_DoEjectCDROMThread = nullptr;
CALLBACK_OWNER g_CallbackOwner;

namespace {

// Reports a new state; on failure logs the control's message with the system error code. A
// pending state carries a wait hint and check point 1; a final one carries neither.
void ReportState(DWORD dwState, const wchar_t* pszFailure, DWORD dwWaitHint = 0) {
    g_ServiceStatus.dwCurrentState = dwState;
    if (dwState == SERVICE_STOPPED)
        g_ServiceStatus.dwWin32ExitCode = 0;
    g_ServiceStatus.dwCheckPoint = dwWaitHint != 0 ? 1 : 0;
    g_ServiceStatus.dwWaitHint = dwWaitHint;
    // Told before the control manager hears it: once stopped, the process may end at any moment.
    if (dwState == SERVICE_STOPPED)
        ReportServiceEvent<SENQUILL_STOPPED>();
    if (!g_Platform.SetServiceStatus(g_hServiceStatus, &g_ServiceStatus))
        CMWriteLog(pszFailure, ::GetLastError());
}

constexpr wchar_t kStopFailure[] = L"ERROR: Failed to stop the service for the error(%d).\r\n";

// Guards the stop flag and the count of running work, and keeps the stop's reports in order: the
// last "pending" can never follow the "stopped". Held only for moments, never while waiting, so it
// is taken directly rather than through the platform table.
SRWLOCK g_WorkLock = SRWLOCK_INIT;

// Counts one piece of work; false, counting nothing, once the service is stopping.
bool BeginWork() {
    ::AcquireSRWLockExclusive(&g_WorkLock);
    bool bBegun = !g_bServiceStopping;
    if (bBegun)
        ++g_nServiceWorkRunning;
    ::ReleaseSRWLockExclusive(&g_WorkLock);
    return bBegun;
}

bool StopRequested() {
    ::AcquireSRWLockExclusive(&g_WorkLock);
    bool bStopping = g_bServiceStopping;
    ::ReleaseSRWLockExclusive(&g_WorkLock);
    return bStopping;
}

// The last work to end after a stop reports the service stopped: nothing more of it will run.
void EndWork() {
    ::AcquireSRWLockExclusive(&g_WorkLock);
    --g_nServiceWorkRunning;
    if (g_bServiceStopping && g_nServiceWorkRunning == 0)
        ReportState(SERVICE_STOPPED, kStopFailure);
    ::ReleaseSRWLockExclusive(&g_WorkLock);
}

// The control manager, the setup and the user take "stopped" to mean that the program no longer
// runs and its file may go: while a wait or request of the service still runs, the stop is only
// pending. Every wait of the service's own ends at the stop event.
void StopService() {
    CMWriteLog(L"ACTION: Terminate the genie.\r\n");
    if (g_GenieProcessInfo.hProcess != nullptr)
        g_Platform.TerminateProcess(g_GenieProcessInfo.hProcess, 0);
    ::AcquireSRWLockExclusive(&g_WorkLock);
    g_bServiceStopping = true;
    if (g_hServiceStopEvent != nullptr)
        g_Platform.SetEvent(g_hServiceStopEvent);
    if (g_nServiceWorkRunning > 0)
        ReportState(SERVICE_STOP_PENDING, kStopFailure, kStopWaitHintMs);
    else
        ReportState(SERVICE_STOPPED, kStopFailure);
    ::ReleaseSRWLockExclusive(&g_WorkLock);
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

// The start-up eject and an arrival's eject worker may overlap; two eject sequences at once would
// interleave their requests and both read and delete FirstTimeReboot. The second waits instead.
SRWLOCK g_EjectLock = SRWLOCK_INIT;

void EjectCdromAlone() {
    g_Platform.AcquireSRWLockExclusive(&g_EjectLock);
    // The one that waited behind a stopped eject sends nothing.
    if (!StopRequested())
        DoEjectCDROM();
    g_Platform.ReleaseSRWLockExclusive(&g_EjectLock);
}

// Starts one worker and waits for it, so that device events are handled one after another.
void RunWorker(HANDLE* phThread, LPTHREAD_START_ROUTINE pfnStart, void* pOwner) {
    *phThread = g_Platform.CreateThread(nullptr, 0, pfnStart, pOwner, 0, nullptr);
    if (*phThread == nullptr)
        return;
    g_Platform.WaitForSingleObject(*phThread, INFINITE);
    g_Platform.CloseHandle(*phThread);
    *phThread = nullptr;
}

} // namespace

bool WaitUnlessStopping(DWORD dwMs) {
    DWORD dwWait = g_hServiceStopEvent != nullptr ? g_Platform.WaitForSingleObject(g_hServiceStopEvent, dwMs)
                                                  : WAIT_FAILED;
    if (dwWait == WAIT_OBJECT_0) {
        CMWriteLog(L"INFO: The service is stopping: the wait ends and the rest of its work is skipped.\r\n");
        return false;
    }
    // A wait that could not be made still takes its time, as it did before stops ended it.
    if (dwWait != WAIT_TIMEOUT)
        g_Platform.Sleep(dwMs);
    return true;
}

void RunService() {
    g_hServiceRunningEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServiceStopEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);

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

    if (g_hInitServiceThread != nullptr) {
        g_Platform.WaitForSingleObject(g_hInitServiceThread, INFINITE);
        g_Platform.CloseHandle(g_hInitServiceThread);
        g_hInitServiceThread = nullptr;
    }
    if (!bDispatched)
        CMWriteLog(L"ERROR: Failed to start the control dispather of the service for the error(%d).\r\n",
                   dwError);
}

DWORD WINAPI InitServiceThreadProc(LPVOID pOwner) {
    CMWriteLog(L"ACTION: Q Init the service.\r\n");
    InitDeviceMonitor(pOwner);
    EndWork();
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
    // registered, even before the registration call has returned.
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
    EjectCdromAlone();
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
        ReportState(SERVICE_PAUSED, L"ERROR: Failed to pause the service for the error(%d).\r\n");
        break;
    case SERVICE_CONTROL_CONTINUE:
        ReportState(SERVICE_RUNNING, L"ERROR: Failed to continue the service for the error(%d).\r\n");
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
    if (stAction.eventType != DBT_DEVICEARRIVAL)
        return;
    // After a stop no new work begins: nothing more is sent to the device.
    if (!BeginWork())
        return;

    if (stAction.action == ACTION_LAUNCH_BROWSER) {
        CMWriteLog(L"ACTION: CreateThread g_InitGenieThread.\r\n");
        RunWorker(&g_InitGenieThread, InitGenieThreadProc, pOwner);
    } else if (stAction.action == ACTION_EJECT_CDROM) {
        CMWriteLog(L"ACTION: CreateThread g_DoEjectCDROMThread.\r\n");
        RunWorker(&g_DoEjectCDROMThread, DoEjectCDROMThreadProc, pOwner);
    }
    EndWork();
    // stAction is this callback's own copy and is released on return.
}

DWORD WINAPI InitGenieThreadProc(LPVOID) {
    CMWriteLog(L"ACTION: Init the genie.\r\n");
    StartGenie();
    return 0;
}

DWORD WINAPI DoEjectCDROMThreadProc(LPVOID) {
    CMWriteLog(L"ACTION: DoEjectCDROM.\r\n");
    EjectCdromAlone();
    return 0;
}
