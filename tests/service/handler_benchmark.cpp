// Benchmark, not a test: how long the control handler holds the control manager's dispatcher for
// one device event. The real runtime runs (ServiceMain, the init thread, the device worker) with the
// simulated modem plugged in and out; the log is on, as in the field. Prints the median and the
// maximum over 1,000 device events.
#include "device_work.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_log.h"
#include "service_runtime.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

SERVICE_STATUS_HANDLE WINAPI FakeRegisterHandler(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);
}
BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
    return TRUE;
}

// A device-interface event record as the control manager hands it over.
std::vector<BYTE> EventRecord(const std::wstring& csName) {
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<BYTE> record(kNameOffset + (csName.size() + 1) * sizeof(wchar_t), 0);
    auto* pEvent = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    pEvent->dbcc_size = static_cast<DWORD>(record.size());
    pEvent->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    memcpy(record.data() + kNameOffset, csName.c_str(), (csName.size() + 1) * sizeof(wchar_t));
    return record;
}

} // namespace

int wmain() {
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    std::wstring folder =
        std::wstring(szTemp) + L"senquill-benchmark-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    if (!CMOpenLogInFolder(folder.c_str()))
        printf("the log could not be opened: measured without it\n");

    ModemModel modem;
    modem.Install();
    modem.keepHistory = false;
    g_Platform.RegisterServiceCtrlHandlerExW = FakeRegisterHandler;
    g_Platform.SetServiceStatus = FakeSetServiceStatus;
    int bDone = 0;
    InitServiceGlobals(&bDone);
    g_hServiceRunningEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServiceStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServiceStoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hInit = CreateThread(nullptr, 0, InitServiceThreadProc, &g_CallbackOwner, 0, nullptr);
    ServiceMain(0, nullptr);
    WaitForSingleObject(hInit, INFINITE);
    CloseHandle(hInit);

    LARGE_INTEGER liFrequency = {};
    QueryPerformanceFrequency(&liFrequency);
    std::vector<double> usCalls;
    while (usCalls.size() < 1000) {
        modem.PlugIn(ModemModel::Mode::First);
        for (int nRound = 0; nRound < 2; ++nRound) {
            for (const ModemModel::Event& e : modem.TakeEvents()) {
                std::vector<BYTE> record = EventRecord(e.name);
                LARGE_INTEGER liStart = {}, liEnd = {};
                QueryPerformanceCounter(&liStart);
                ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, e.eventType, record.data(), nullptr);
                QueryPerformanceCounter(&liEnd);
                usCalls.push_back(1e6 * double(liEnd.QuadPart - liStart.QuadPart) /
                                  double(liFrequency.QuadPart));
            }
            // The worker's eject makes the modem switch: its network interface arrives next.
            WaitForDeviceWorkDone(30000);
        }
        modem.Unplug();
    }
    usCalls.resize(1000);
    std::vector<double> sorted = usCalls;
    std::sort(sorted.begin(), sorted.end());
    size_t nOver100ms = std::count_if(sorted.begin(), sorted.end(), [](double us) { return us >= 100000; });
    printf("device-event calls of the control handler: %zu; median %.1f us, 99th percentile %.1f us, maximum "
           "%.1f "
           "us, %zu of them 100 ms or more\n",
           sorted.size(), (sorted[499] + sorted[500]) / 2, sorted[989], sorted.back(), nOver100ms);

    ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
    for (HANDLE h : {g_hDeviceWorkerThread, g_hStopProgressThread}) {
        if (h != nullptr) {
            WaitForSingleObject(h, 30000);
            CloseHandle(h);
        }
    }
    CMCloseLog();
    std::wstring log = folder + L"\\Senquill.log", old = folder + L"\\Senquill.old.log";
    DeleteFileW(log.c_str());
    DeleteFileW(old.c_str());
    RemoveDirectoryW(folder.c_str());
    return 0;
}
