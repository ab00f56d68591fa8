// Start-up races of the init thread with the control handler: an arrival delivered while the
// notifications are being registered, and a CD-ROM arrival while the start-up eject still runs.
// The simulated modem stands in for the devices; the system's early delivery is a fake of the
// registration call, the control manager's thread a plain thread of the test.
#include "modem_service_test.h"

#include "device_monitor.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr GUID kLanClass = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};

// Hands every queued arrival to the control handler, as the control manager would.
void DeliverArrivals(ModemModel& modem) {
    for (const ModemModel::Event& e : modem.TakeEvents()) {
        std::vector<BYTE> record = MakeInterfaceEvent(e.name);
        ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, e.eventType, record.data(), nullptr);
    }
}

class StartupRaceTest : public ModemServiceTest {
  protected:
    void SetUp() override {
        ModemServiceTest::SetUp();
        ServiceRuns();
    }
    void TearDown() override {
        g_hServiceRunningEvent = m_hRunning; // the fixture closes it
        ModemServiceTest::TearDown();
    }
    // What the service main function leaves for the init thread: the status handle and the event.
    void ServiceRuns() {
        if (m_hRunning == nullptr)
            m_hRunning = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_hServiceStatus = kStatusHandle;
        g_hServiceRunningEvent = m_hRunning;
        ::SetEvent(m_hRunning);
    }
    HANDLE m_hRunning = nullptr;
};

// --- An arrival inside the registration ------------------------------------------------------

decltype(g_Platform.RegisterDeviceNotificationW) g_pfnModelRegister = nullptr;

// The system may deliver an arrival for a class as soon as it is registered, before the
// registration call has returned: here the modem's network interface, pending since boot.
HDEVNOTIFY WINAPI RegisterAndDeliverAtOnce(HANDLE hRecipient, LPVOID pFilter, DWORD dwFlags) {
    HDEVNOTIFY hNotify = g_pfnModelRegister(hRecipient, pFilter, dwFlags);
    if (static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(pFilter)->dbcc_classguid == kLanClass)
        DeliverArrivals(*g_pModem);
    return hNotify;
}

TEST_F(StartupRaceTest, AnArrivalDeliveredDuringTheRegistrationIsActedOn) {
    m_pModem->PlugIn(ModemModel::Mode::Network);
    g_pfnModelRegister = g_Platform.RegisterDeviceNotificationW;
    g_Platform.RegisterDeviceNotificationW = RegisterAndDeliverAtOnce;
    LogCapture log;
    InitDeviceMonitor(&g_CallbackOwner);
    ASSERT_TRUE(WaitForDeviceWorkDone(30000));

    EXPECT_EQ(7u, m_pModem->RegisteredClasses().size());
    EXPECT_TRUE(log.Has(L"ACTION: Launch Browser Via RNDIS.")) << JoinLines(log.Lines());
    ASSERT_EQ(1u, m_pModem->UserProcesses().size()) << "the browser opens for the early arrival";
    EXPECT_EQ(L"/c start http://kolvar.modem/", m_pModem->UserProcesses()[0].commandLine);
}

// --- Two ejects at once ----------------------------------------------------------------------

// The start-up eject (init thread) opens the CD-ROM; at that moment the control manager delivers
// the CD-ROM's arrival on its own thread. The start-up eject goes on only once the handler has
// returned: the handler queues the arrival's eject and never waits for device work.
struct Overlap {
    decltype(g_Platform.CreateFileW) pfnModelOpen = nullptr;
    DWORD dwInitThread = 0;
    HANDLE hControlThread = nullptr;
    bool bHandlerReturned = false;
} * g_pOverlap;

DWORD WINAPI ControlManagerDelivers(LPVOID) {
    DeliverArrivals(*g_pModem);
    return 0;
}

HANDLE WINAPI OpenWhileTheArrivalComes(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare,
                                       LPSECURITY_ATTRIBUTES pSecurity, DWORD dwDisposition, DWORD dwFlags,
                                       HANDLE hTemplate) {
    Overlap& o = *g_pOverlap;
    if (::GetCurrentThreadId() == o.dwInitThread && o.hControlThread == nullptr) {
        o.hControlThread = ::CreateThread(nullptr, 0, ControlManagerDelivers, nullptr, 0, nullptr);
        o.bHandlerReturned = ::WaitForSingleObject(o.hControlThread, 20000) == WAIT_OBJECT_0;
    }
    return o.pfnModelOpen(pszPath, dwAccess, dwShare, pSecurity, dwDisposition, dwFlags, hTemplate);
}

void SetFlag(DWORD dwValue) {
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                   sizeof(dwValue));
    RegCloseKey(hKey);
}

// The CD-ROM's calls: opens, requests, closes and the wait between them.
std::vector<std::wstring> CdromCalls(const std::vector<std::wstring>& calls) {
    std::vector<std::wstring> picked;
    for (const std::wstring& c : calls) {
        if (c.rfind(L"CreateFileW", 0) == 0)
            picked.push_back(L"open");
        else if (c.rfind(L"DeviceIoControl", 0) == 0 || c == L"CloseHandle cdrom" || c == L"Sleep 15000")
            picked.push_back(c);
    }
    return picked;
}

TEST_F(StartupRaceTest, StartupEjectAndArrivalEjectRunOneAfterTheOther) {
    const struct {
        const char* pszName;
        DWORD msToSwitch; // the modem's time to leave its first mode after a marked eject
        std::vector<std::wstring> cdromCalls;
        std::vector<std::wstring> flagReads;
    } cases[] = {
        // The flagged eject makes the modem leave at once: the arrival's eject then finds no CD-ROM.
        {"modem leaves at once",
         0,
         {L"open", L"DeviceIoControl 1b c1", L"CloseHandle cdrom"},
         {L"INFO: CMRegistryGetFlag( 1 )."}},
        // A slow modem is still there for the second eject, which finds the flag already gone.
        {"modem slow to leave",
         60000,
         {L"open", L"DeviceIoControl 1b c1", L"CloseHandle cdrom", L"open", L"DeviceIoControl 1b b1",
          L"CloseHandle cdrom", L"Sleep 15000", L"open", L"DeviceIoControl 0 0", L"CloseHandle cdrom"},
         {L"INFO: CMRegistryGetFlag( 1 ).", L"INFO: CMRegistryGetFlag( 0 )."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetServiceState();
        ServiceRuns();
        ModemModel modem;
        modem.Install();
        modem.msToSwitch = c.msToSwitch;
        SetFlag(1);
        Overlap overlap;
        g_pOverlap = &overlap;
        overlap.pfnModelOpen = g_Platform.CreateFileW;
        overlap.dwInitThread = ::GetCurrentThreadId();
        g_Platform.CreateFileW = OpenWhileTheArrivalComes;
        // Plugged in as the service starts; the control manager delivers the arrivals only once
        // the start-up eject has begun.
        modem.PlugIn(ModemModel::Mode::First);
        LogCapture log;

        InitDeviceMonitor(&g_CallbackOwner);
        ASSERT_NE(nullptr, overlap.hControlThread) << "the start-up eject never opened the CD-ROM";
        EXPECT_TRUE(overlap.bHandlerReturned) << "the handler waited for the start-up eject";
        ::CloseHandle(overlap.hControlThread);
        ASSERT_TRUE(WaitForDeviceWorkDone(30000)) << "the queued eject never ran";
        g_pOverlap = nullptr;

        EXPECT_EQ(c.cdromCalls, CdromCalls(modem.Calls()));
        std::vector<std::wstring> reads, deletes;
        for (const std::wstring& l : log.Lines()) {
            if (l.rfind(L"INFO: CMRegistryGetFlag(", 0) == 0)
                reads.push_back(l);
            if (l == L"INFO: CMRegistryDeleteFlag.")
                deletes.push_back(l);
        }
        EXPECT_EQ(c.flagReads, reads);
        EXPECT_EQ(1u, deletes.size()) << "the flag is deleted once";
        EXPECT_EQ(0, modem.OpenHandles());
        ResetServiceState(); // ends the device worker before its model goes
        g_Platform = m_stSavedPlatform;
    }
}

} // namespace
