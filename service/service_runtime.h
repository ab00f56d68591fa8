#pragma once
// The service process: control dispatcher, status reports, the control handler, the init thread
// that arms device monitoring, and the one device worker that takes the device actions the handler
// queues, one at a time in arrival order.
#include <windows.h>
#include "device_monitor.h"
#include "device_work.h"

// The callback owner: an object without content whose address is never null.
struct CALLBACK_OWNER {};

constexpr DWORD kServiceRunningWaitMs = 10000;
// How long a stop may take once asked for: the wait that was under way ends at once, and only a
// request or lookup already made is left to finish. While it does, the check point advances every
// kStopCheckPointMs, well within each wait hint.
constexpr DWORD kStopWaitHintMs = 5000;
constexpr DWORD kStopCheckPointMs = 1000;

extern HANDLE g_hServiceRunningEvent;
// Manual-reset, set once SERVICE_STOPPED has been reported; never closed.
extern HANDLE g_hServiceStoppedEvent;
extern HANDLE g_hInitServiceThread;
// The device worker: started by the init thread once the start-up eject is done, so that the two
// never work at the same time; joined by RunService.
extern HANDLE g_hDeviceWorkerThread;
// Advances the stop's check point while work still runs; joined by RunService.
extern HANDLE g_hStopProgressThread;
extern SERVICE_STATUS_HANDLE g_hServiceStatus;
extern SERVICE_STATUS g_ServiceStatus;
extern BOOL g_bResumeFromSuspend;
extern CALLBACK_OWNER g_CallbackOwner;

void RunService();
// Back to the state at process start (handles are not closed here). For the tests.
void ResetServiceRuntime();

DWORD WINAPI InitServiceThreadProc(LPVOID pOwner);
void InitDeviceMonitor(void* pOwner);
void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
DWORD WINAPI ServiceCtrlHandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
// Runs on the handler's thread: checks the action and queues it for the device worker.
void DeviceActionCallback(DeviceAction stAction, void* pOwner);
// The device worker: takes the queued actions one at a time until the service stops.
DWORD WINAPI DeviceWorkerThreadProc(LPVOID pOwner);
// One action, on the device worker: the eject or the browser launch.
void RunDeviceAction(const DeviceAction& stAction);
