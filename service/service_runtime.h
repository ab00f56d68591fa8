#pragma once
// The service process: control dispatcher, status reports, the control handler, the init thread
// that arms device monitoring, and the worker threads that do the device work one at a time.
#include <windows.h>
#include "device_monitor.h"

// The callback owner: an object without content whose address is never null.
struct CALLBACK_OWNER {};

constexpr DWORD kServiceRunningWaitMs = 10000;

extern HANDLE g_hServiceRunningEvent;
extern HANDLE g_hInitServiceThread;
extern SERVICE_STATUS_HANDLE g_hServiceStatus;
extern SERVICE_STATUS g_ServiceStatus;
extern BOOL g_bResumeFromSuspend;
extern HANDLE g_InitGenieThread;
extern HANDLE g_DoEjectCDROMThread;
extern CALLBACK_OWNER g_CallbackOwner;

void RunService();
DWORD WINAPI InitServiceThreadProc(LPVOID pOwner);
void InitDeviceMonitor(void* pOwner);
void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);
DWORD WINAPI ServiceCtrlHandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
void DeviceActionCallback(DeviceAction stAction, void* pOwner);
DWORD WINAPI InitGenieThreadProc(LPVOID pOwner);
DWORD WINAPI DoEjectCDROMThreadProc(LPVOID pOwner);
