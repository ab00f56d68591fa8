#include "modem_service_test.h"

#include "device_monitor.h"
#include "service_commands.h"
#include "service_runtime.h"

namespace {

// States passed to FakeSetServiceStatus, in order; SetUp clears them and ReportedStates returns
// them.
std::vector<DWORD> g_States;

SERVICE_STATUS_HANDLE WINAPI FakeRegisterHandler(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    return ModemServiceTest::kStatusHandle;
}

BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS pStatus) {
    g_States.push_back(pStatus->dwCurrentState);
    return TRUE;
}

} // namespace

const SERVICE_STATUS_HANDLE ModemServiceTest::kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);

void ModemServiceTest::SetUp() {
    ServiceTest::SetUp();
    // Removes any flag an earlier test left under that key, so each test starts without one.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, CMBrandKeyPath());
    m_pModem = std::make_unique<ModemModel>();
    m_pModem->Install();
    g_Platform.RegisterServiceCtrlHandlerExW = FakeRegisterHandler;
    g_Platform.SetServiceStatus = FakeSetServiceStatus;
    g_States.clear();
    int bDone = 0;
    InitServiceGlobals(&bDone);
}

void ModemServiceTest::TearDown() {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, CMBrandKeyPath());
    if (g_hServiceRunningEvent != nullptr)
        ::CloseHandle(g_hServiceRunningEvent);
    ServiceTest::TearDown();
    // The model is destroyed only after ServiceTest::TearDown has restored the platform table,
    // which points at its fakes until then.
    m_pModem.reset();
}

void ModemServiceTest::StartService() {
    g_hServiceRunningEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hInit = ::CreateThread(nullptr, 0, InitServiceThreadProc, &g_CallbackOwner, 0, nullptr);
    // The init thread, already running, waits for the running event that ServiceMain sets here
    // before it registers anything.
    ServiceMain(0, nullptr);
    ::WaitForSingleObject(hInit, INFINITE);
    ::CloseHandle(hInit);
    ASSERT_NE(nullptr, g_pDeviceMonitor);
    ASSERT_EQ(&DeviceActionCallback, g_pDeviceMonitor->callback);
}

int ModemServiceTest::DeliverEvents() {
    int nDelivered = 0;
    // TakeEvents empties the model's queue; the outer loop repeats because the work from one batch
    // can make the modem produce more events, such as the network interface arriving after an
    // eject.
    for (std::vector<ModemModel::Event> events; !(events = m_pModem->TakeEvents()).empty();) {
        for (const ModemModel::Event& e : events) {
            std::vector<BYTE> record = MakeInterfaceEvent(e.name);
            EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
                      ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, e.eventType, record.data(), nullptr));
            ++nDelivered;
        }
        // The handler only queued the work; what the work makes the devices do comes next.
        EXPECT_TRUE(WaitForDeviceWorkDone(30000)) << "the device worker never finished";
    }
    return nDelivered;
}

size_t ModemServiceTest::CountCalls(const std::wstring& prefix) const {
    size_t n = 0;
    for (const std::wstring& call : m_pModem->Calls())
        n += call.rfind(prefix, 0) == 0;
    return n;
}

const std::vector<DWORD>& ModemServiceTest::ReportedStates() {
    return g_States;
}
