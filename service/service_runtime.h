#pragma once
// The service process: control dispatcher, status reports, the control handler, the init thread
// that arms device monitoring, and the worker threads that do the device work one at a time.
#include <windows.h>
#include "device_monitor.h"

// The callback owner: an object without content whose address is never null.
struct CALLBACK_OWNER {};

constexpr DWORD kServiceRunningWaitMs = 10000;
// How long a stop may take once asked for: the wait that was under way ends at once, and only a
// request or lookup already made is left to finish.
constexpr DWORD kStopWaitHintMs = 5000;

extern HANDLE g_hServiceRunningEvent;
// Unnamed, manual-reset, set by the stop (and shutdown) control; never closed.
extern HANDLE g_hServiceStopEvent;
// Set by the stop control. Work that runs besides the dispatcher (the init thread, a device worker)
// is counted, and the stop is reported as done only when none is left.
extern bool g_bServiceStopping;
extern int g_nServiceWorkRunning;
extern HANDLE g_hInitServiceThread;
extern SERVICE_STATUS_HANDLE g_hServiceStatus;
extern SERVICE_STATUS g_ServiceStatus;
extern BOOL g_bResumeFromSuspend;
extern HANDLE g_InitGenieThread;
extern HANDLE g_DoEjectCDROMThread;
extern CALLBACK_OWNER g_CallbackOwner;

void RunService();

// The service's own long waits: waits dwMs, or less when the service is stopping. False when it
// is stopping: the caller skips the rest of its sequence. Without the stop event (outside the
// service, or when it could not be made) it is a plain sleep of dwMs.
bool WaitUnlessStopping(DWORD dwMs);
DWORD WINAPI InitServiceThreadProc(LPVOID pOwner);
void InitDeviceMonitor(void* pOwner);
void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
DWORD WINAPI ServiceCtrlHandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
void DeviceActionCallback(DeviceAction stAction, void* pOwner);
DWORD WINAPI InitGenieThreadProc(LPVOID pOwner);
DWORD WINAPI DoEjectCDROMThreadProc(LPVOID pOwner);
