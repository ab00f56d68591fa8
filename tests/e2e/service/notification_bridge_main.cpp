// Senquill with one entry of its platform table replaced, for the event-driven runs under Wine: it
// stands in for the service control manager's delivery of device events, which Wine never makes to
// a service handle. RegisterDeviceNotificationW registers the service's filters with a message-only
// window of this process instead; each WM_DEVICECHANGE arrival or removal is copied and handed to
// the service's own control handler as SERVICE_CONTROL_DEVICEEVENT, in order, by a delivery thread.
// As the control manager hands a service one control at a time, RegisterServiceCtrlHandlerExW
// registers a wrapper of the service's handler: the control manager's controls and the bridge's
// device events take turns at the handler, never two at once, so a handler that waits holds up the
// stop exactly as it would on Windows. Everything else is the shipped program.
//
// Once all seven registrations are made, the named event "Global\SenquillBridgeRegistered" is set,
// so that a test knows when it may plug the modem in.
#include "device_monitor.h"
#include "platform.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <deque>
#include <mutex>
#include <vector>

namespace {

struct DeviceEvent {
    DWORD type;
    std::vector<BYTE> data; // the DEV_BROADCAST_DEVICEINTERFACE_W record, dbcc_size bytes
};

HWND g_hBridgeWindow;
HANDLE g_hWindowReady, g_hEventQueued, g_hRegistered;
std::mutex g_queueLock;
std::deque<DeviceEvent> g_queue;
int g_nRegistered;
// The one turn at the service's handler.
std::mutex g_handlerTurn;
LPHANDLER_FUNCTION_EX g_pfnServiceHandler;

DWORD CallServiceHandler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext) {
    std::lock_guard<std::mutex> turn(g_handlerTurn);
    return g_pfnServiceHandler(dwControl, dwEventType, lpEventData, lpContext);
}

// What the control manager calls: the service's handler, in its turn.
DWORD WINAPI TakeTurnsHandler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext) {
    return CallServiceHandler(dwControl, dwEventType, lpEventData, lpContext);
}

SERVICE_STATUS_HANDLE WINAPI RegisterTakeTurnsHandler(LPCWSTR pszName, LPHANDLER_FUNCTION_EX pfnHandler,
                                                      LPVOID pContext) {
    g_pfnServiceHandler = pfnHandler;
    return RegisterServiceCtrlHandlerExW(pszName, TakeTurnsHandler, pContext);
}

LRESULT CALLBACK BridgeWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg != WM_DEVICECHANGE)
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    const auto* pHeader = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && pHeader != nullptr &&
        pHeader->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && pHeader->dbch_size >= sizeof(*pHeader)) {
        const BYTE* p = reinterpret_cast<const BYTE*>(pHeader);
        std::lock_guard<std::mutex> lock(g_queueLock);
        g_queue.push_back({static_cast<DWORD>(wParam), std::vector<BYTE>(p, p + pHeader->dbch_size)});
        SetEvent(g_hEventQueued);
    }
    return TRUE;
}

DWORD WINAPI BridgeWindowThread(LPVOID) {
    WNDCLASSW stClass = {};
    stClass.lpfnWndProc = BridgeWindowProc;
    stClass.hInstance = GetModuleHandleW(nullptr);
    stClass.lpszClassName = L"SenquillNotificationBridge";
    RegisterClassW(&stClass);
    g_hBridgeWindow = CreateWindowExW(0, stClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      stClass.hInstance, nullptr);
    SetEvent(g_hWindowReady);
    MSG stMsg;
    while (GetMessageW(&stMsg, nullptr, 0, 0) > 0)
        DispatchMessageW(&stMsg);
    return 0;
}

// As the control manager does: one event at a time, each handed over only after the handler
// returned from the one before.
DWORD WINAPI BridgeDeliveryThread(LPVOID) {
    for (;;) {
        WaitForSingleObject(g_hEventQueued, INFINITE);
        for (;;) {
            DeviceEvent stEvent;
            {
                std::lock_guard<std::mutex> lock(g_queueLock);
                if (g_queue.empty())
                    break;
                stEvent = std::move(g_queue.front());
                g_queue.pop_front();
            }
            if (g_pfnServiceHandler != nullptr)
                CallServiceHandler(SERVICE_CONTROL_DEVICEEVENT, stEvent.type, stEvent.data.data(), nullptr);
        }
    }
}

HDEVNOTIFY WINAPI RegisterWithBridgeWindow(HANDLE, LPVOID pFilter, DWORD) {
    if (g_hBridgeWindow == nullptr) {
        g_hWindowReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_hEventQueued = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, BridgeWindowThread, nullptr, 0, nullptr));
        WaitForSingleObject(g_hWindowReady, 10000);
        CloseHandle(CreateThread(nullptr, 0, BridgeDeliveryThread, nullptr, 0, nullptr));
    }
    HDEVNOTIFY hNotify = RegisterDeviceNotificationW(g_hBridgeWindow, pFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (hNotify != nullptr && ++g_nRegistered == kNotificationCount)
        SetEvent(g_hRegistered);
    return hNotify;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    g_hRegistered = CreateEventW(nullptr, TRUE, FALSE, L"Global\\SenquillBridgeRegistered");
    g_Platform.RegisterDeviceNotificationW = RegisterWithBridgeWindow;
    g_Platform.RegisterServiceCtrlHandlerExW = RegisterTakeTurnsHandler;
    return SenquillMain(argc, argv);
}
