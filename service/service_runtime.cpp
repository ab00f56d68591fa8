#include "service_runtime.h"
#include "cdrom_eject.h"
#include "genie_launch.h"
#include "interface_name.h"
#include "platform.h"
#include "service_commands.h"
#include "service_log.h"

HANDLE g_hServiceRunningEvent = nullptr;
HANDLE g_hInitServiceThread = nullptr;
SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;
SERVICE_STATUS g_ServiceStatus = {};
BOOL g_bResumeFromSuspend = FALSE;
HANDLE g_InitGenieThread = nullptr;
HANDLE g_DoEjectCDROMThread = nullptr;
CALLBACK_OWNER g_CallbackOwner;

namespace {

// Reports a new state; on failure logs the control's message with the system error code.
void ReportState(DWORD dwState, const wchar_t* pszFailure) {
    g_ServiceStatus.dwCurrentState = dwState;
    if (dwState == SERVICE_STOPPED)
        g_ServiceStatus.dwWin32ExitCode = 0;
    g_ServiceStatus.dwCheckPoint = 0;
    g_ServiceStatus.dwWaitHint = 0;
    if (!g_Platform.SetServiceStatus(g_hServiceStatus, &g_ServiceStatus))
        CMWriteLog(pszFailure, ::GetLastError());
}

void StopService() {
    CMWriteLog(L"ACTION: Terminate the genie.\r\n");
    if (g_GenieProcessInfo.hProcess != nullptr)
        g_Platform.TerminateProcess(g_GenieProcessInfo.hProcess, 0);
    ReportState(SERVICE_STOPPED, L"ERROR: Failed to stop the service for the error(%d).\r\n");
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

void RunService() {
    g_hServiceRunningEvent = g_Platform.CreateEventW(nullptr, TRUE, FALSE, nullptr);

    CMWriteLog(L"ACTION: Init the service.\r\n");
    g_hInitServiceThread =
        g_Platform.CreateThread(nullptr, 0, InitServiceThreadProc, &g_CallbackOwner, 0, nullptr);
    if (g_hInitServiceThread == nullptr) {
        CMWriteLog(L"ERROR: Failed to init the service for the error(%d).\r\n", ::GetLastError());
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

    // A modem plugged in before the service started sends no arrival: look for it now.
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
    if (g_Platform.SetServiceStatus(g_hServiceStatus, &g_ServiceStatus))
        g_Platform.SetEvent(g_hServiceRunningEvent);
    else
        CMWriteLog(L"ERROR: Failed to run the service for the error(%d).\r\n", ::GetLastError());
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

    if (stAction.action == ACTION_LAUNCH_BROWSER) {
        CMWriteLog(L"ACTION: CreateThread g_InitGenieThread.\r\n");
        RunWorker(&g_InitGenieThread, InitGenieThreadProc, pOwner);
    } else if (stAction.action == ACTION_EJECT_CDROM) {
        CMWriteLog(L"ACTION: CreateThread g_DoEjectCDROMThread.\r\n");
        RunWorker(&g_DoEjectCDROMThread, DoEjectCDROMThreadProc, pOwner);
    }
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
