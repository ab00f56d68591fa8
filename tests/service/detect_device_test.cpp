// Arrival detection: the seven registrations, the decision for each event name (also hostile
// ones), and the search for the modem's first-mode CD-ROM through device, parent and grandparent.
#include "service_test_support.h"

#include "device_monitor.h"
#include "modem_model.h"
#include "service_runtime.h"

#include <string>
#include <vector>

namespace {

// Every action the monitor hands to its callback, in call order. SetUp and each table case clear
// it, so a check sees only the actions of its own DetectDevice calls.
std::vector<DeviceAction> g_Actions;
// Records the action and also checks that the owner passed back is the one SetUp stored. A
// callback that arrives with another owner fails the test but is still recorded.
void RecordingCallback(DeviceAction stAction, void* pOwner) {
    EXPECT_EQ(&g_CallbackOwner, pOwner);
    g_Actions.push_back(stAction);
}

class DetectTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        m_pModem = std::make_unique<ModemModel>();
        m_pModem->Install();
        g_Actions.clear();
        // A new monitor for each test, with the recording callback and owner set. Both must be set
        // for an action to be delivered, as UnarmedMonitorLogsButCallsNothing shows.
        g_pDeviceMonitor = new DeviceMonitor{};
        g_pDeviceMonitor->callback = RecordingCallback;
        g_pDeviceMonitor->owner = &g_CallbackOwner;
    }
    void TearDown() override {
        ServiceTest::TearDown();
        m_pModem.reset();
    }
    std::unique_ptr<ModemModel> m_pModem;
};

// A device-interface name as it arrives in an arrival record. kNetworkExampleId is derived from
// it: drop the leading four characters, cut from the last '#', turn the other '#' into '\' and
// upper-case the rest, giving "USB\VID_3A9C&PID_B712&MI_00\6&1A2B3C&0&0000".
const std::wstring kNetworkExample =
    L"\\\\?\\usb#vid_3a9c&pid_b712&mi_00#6&1a2b3c&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}";
const std::wstring kNetworkExampleId = L"USB\\VID_3A9C&PID_B712&MI_00\\6&1A2B3C&0&0000";
// The start of the log line that reports the derived instance ID. Each case appends the ID and the
// rest of the sentence.
const std::wstring kCheck = L"ACTION: Check if the device(";

// One row of the table. nAction 0 means the callback must not run at all; otherwise exactly one
// action with this code and instance ID is expected.
struct DetectCase {
    const char* pszName;
    std::wstring name;
    DWORD dwEventType;
    // False means no modem is plugged in; the machine instead has a foreign virtual CD-ROM, so a
    // CD-ROM arrival must not be taken for the modem's.
    bool bModemInFirstMode;
    std::vector<std::wstring> log;
    int nAction; // 0: no callback
    std::wstring instanceId;
};

TEST_F(DetectTest, EventNamesLeadToTheirDecision) {
    const std::wstring kCdrom = L"\\\\?\\USBSTOR#CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00#8&3d2b&0&0001#"
                                L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::wstring kCdromId = L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001";
    // Interface 2 of the network mode yields an ID but no action. A CD-ROM is searched through its
    // parent levels, each logged four spaces deeper. Removal and other event types are refused
    // before the name is read. Names of three or fewer characters are refused with the name
    // echoed. Format directives appear upper-cased in the log, never expanded.
    const DetectCase cases[] = {
        {"network interface",
         kNetworkExample,
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", kCheck + kNetworkExampleId + L") is a kolvar device.",
          L"ACTION: Get the hardware ID.", L"ACTION: Launch Browser Via RNDIS."},
         ACTION_LAUNCH_BROWSER,
         kNetworkExampleId},
        {"network interface in upper case",
         L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#6&1A2B3C&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", kCheck + kNetworkExampleId + L") is a kolvar device.",
          L"ACTION: Get the hardware ID.", L"ACTION: Launch Browser Via RNDIS."},
         ACTION_LAUNCH_BROWSER,
         kNetworkExampleId},
        {"interface 2 of the network mode",
         L"\\\\?\\usb#vid_3a9c&pid_b712&mi_02#6&1a2b3c&0&0002#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.",
          kCheck + L"USB\\VID_3A9C&PID_B712&MI_02\\6&1A2B3C&0&0002) is a kolvar device.",
          L"ACTION: Get the hardware ID."},
         0,
         L""},
        {"the modem's CD-ROM",
         kCdrom,
         DBT_DEVICEARRIVAL,
         true,
         {L"ACTION: Get the dbcc name.", kCheck + kCdromId + L") is a kolvar device.",
          L"ACTION: Get the hardware ID.", L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001",
          L"    USB\\VID_3A9C&PID_B710&MI_00\\7&2C1A&0&0001", L"ACTION: Eject the CDROM."},
         ACTION_EJECT_CDROM,
         kCdromId},
        {"a VIRTUAL CD-ROM with no modem present",
         kCdrom,
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", kCheck + kCdromId + L") is a kolvar device.",
          L"ACTION: Get the hardware ID.", L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_DVD-ROM&REV_2.00\\9&1F&0&000000",
          L"    USB\\VID_6D21&PID_0A66&MI_00\\7&AA&0&0000", L"        USB\\VID_6D21&PID_0A66\\0019E06B"},
         0,
         L""},
        {"some other device",
         L"\\\\?\\HID#VID_5F3A&PID_0C11#7&1f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         DBT_DEVICEARRIVAL,
         true,
         {L"ACTION: Get the dbcc name.", kCheck + L"HID\\VID_5F3A&PID_0C11\\7&1F&0&0000) is a kolvar device.",
          L"INFO: The device is not a kolvar device."},
         0,
         L""},
        {"removal",
         kNetworkExample,
         DBT_DEVICEREMOVECOMPLETE,
         false,
         {L"ERROR: Failed due to an invalid status."},
         0,
         L""},
        {"other event type",
         kNetworkExample,
         DBT_DEVICEQUERYREMOVE,
         false,
         {L"ERROR: Failed due to an invalid status."},
         0,
         L""},
        {"four characters",
         L"\\\\?\\",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", L"ERROR: Failed to get the dbcc name."},
         0,
         L""},
        {"three characters",
         L"\\\\?",
         DBT_DEVICEARRIVAL,
         false,
         {L"ERROR: Failed due to an invalid dbcc_name(\\\\?)."},
         0,
         L""},
        {"empty", L"", DBT_DEVICEARRIVAL, false, {L"ERROR: Failed due to an invalid dbcc_name()."}, 0, L""},
        {"no '#'",
         L"\\\\?\\USB\\VID_3A9C&PID_B712&MI_00\\1",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", L"ERROR: Failed to get the dbcc name."},
         0,
         L""},
        {"no '\\' after the cut",
         L"\\\\?\\VID_3A9C&PID_B712&MI_00#{ad498944-762f-11d0-8dcb-00c04fc3358c}",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", kCheck + L"VID_3A9C&PID_B712&MI_00) is a kolvar device.",
          L"ACTION: Get the hardware ID.", L"ERROR: Failed to get the hardware ID."},
         0,
         L""},
        {"format characters",
         L"\\\\?\\USB#VID_3A9C&%s%n%d#%s%n#{x}",
         DBT_DEVICEARRIVAL,
         false,
         {L"ACTION: Get the dbcc name.", kCheck + L"USB\\VID_3A9C&%S%N%D\\%S%N) is a kolvar device.",
          L"ACTION: Get the hardware ID."},
         0,
         L""},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case builds and installs its own machine, so one case's plug-in or foreign CD-ROM
        // does not carry into the next.
        ModemModel modem; // a fresh machine for each case
        modem.Install();
        if (c.bModemInFirstMode)
            modem.PlugIn(ModemModel::Mode::First);
        else
            modem.AddForeignVirtualCdrom();
        g_Actions.clear();
        // MakeInterfaceEvent wraps the name in a device-interface broadcast record, and
        // DetectDevice reads it under the case's event type.
        std::vector<BYTE> event = MakeInterfaceEvent(c.name);
        LogCapture log;
        DetectDevice(event.data(), c.dwEventType);
        EXPECT_EQ(c.log, log.Lines()) << JoinLines(log.Lines());
        if (c.nAction == 0) {
            EXPECT_TRUE(g_Actions.empty());
        } else {
            // ASSERT rather than EXPECT, so that g_Actions[0] is never read from an empty vector.
            ASSERT_EQ(1u, g_Actions.size());
            EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEARRIVAL), g_Actions[0].eventType);
            EXPECT_EQ(c.nAction, g_Actions[0].action);
            EXPECT_EQ(c.instanceId, g_Actions[0].instanceId);
        }
    }
}

TEST_F(DetectTest, HostileRecordsAreRefusedWithoutReadingPastThem) {
    // A name that fills its record without a terminating zero.
    std::vector<BYTE> unterminated = MakeInterfaceEvent(L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#1#{x}");
    auto* pEvent = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(unterminated.data());
    // Shrinking the declared size by one wchar_t leaves the terminating zero outside the record.
    // The name then runs to the record's declared end with no zero inside it.
    pEvent->dbcc_size -= sizeof(wchar_t);
    // A record that claims to be smaller than its own header.
    std::vector<BYTE> tiny = MakeInterfaceEvent(L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#1#{x}");
    // 12 bytes covers only the three DWORD fields of the header, not the class GUID or any
    // character of the name.
    reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(tiny.data())->dbcc_size = 12;
    // A very long name without a zero in the first 1024 characters.
    std::wstring csHuge = L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#" + std::wstring(100000, L'A') + L"#{x}";
    std::vector<BYTE> huge = MakeInterfaceEvent(csHuge);

    // Each hostile record must give exactly one line, the invalid-name error, at most 511
    // characters long. The name is therefore never echoed whole.
    for (std::vector<BYTE>* pRecord : {&unterminated, &tiny, &huge}) {
        LogCapture log;
        DetectDevice(pRecord->data(), DBT_DEVICEARRIVAL);
        std::vector<std::wstring> lines = log.Lines();
        ASSERT_EQ(1u, lines.size()) << JoinLines(lines);
        EXPECT_EQ(0u, lines[0].find(L"ERROR: Failed due to an invalid dbcc_name(")) << lines[0];
        EXPECT_LE(lines[0].size(), 511u);
    }
    LogCapture log;
    // A null record is treated like an empty name: the same single error, with nothing between the
    // parentheses.
    DetectDevice(nullptr, DBT_DEVICEARRIVAL);
    EXPECT_EQ((std::vector<std::wstring>{L"ERROR: Failed due to an invalid dbcc_name()."}), log.Lines());
    EXPECT_TRUE(g_Actions.empty());

    // Long but terminated in time: accepted, and the log line is cut, not overrun.
    std::wstring csLong = L"\\\\?\\USB#VID_3A9C&PID_B712&MI_00#" + std::wstring(900, L'b') + L"#{x}";
    std::vector<BYTE> longRecord = MakeInterfaceEvent(csLong);
    LogCapture longLog;
    DetectDevice(longRecord.data(), DBT_DEVICEARRIVAL);
    ASSERT_EQ(1u, g_Actions.size());
    EXPECT_EQ(L"USB\\VID_3A9C&PID_B712&MI_00\\" + std::wstring(900, L'B'), g_Actions[0].instanceId);
    for (const std::wstring& line : longLog.Lines())
        EXPECT_LE(line.size(), 511u);
}

TEST_F(DetectTest, UnarmedMonitorLogsButCallsNothing) {
    // The model's plug-in events are delivered with no callback set. Detection still runs and
    // logs, but the test checks that no action is recorded.
    m_pModem->PlugIn(ModemModel::Mode::First);
    g_pDeviceMonitor->callback = nullptr;
    for (const ModemModel::Event& e : m_pModem->TakeEvents()) {
        std::vector<BYTE> event = MakeInterfaceEvent(e.name);
        DetectDevice(event.data(), e.eventType);
    }
    std::vector<BYTE> network = MakeInterfaceEvent(kNetworkExample);
    LogCapture log;
    DetectDevice(network.data(), DBT_DEVICEARRIVAL);
    // The same record with a callback ends on "Launch Browser Via RNDIS." Without a callback the
    // log stops at the hardware-ID step.
    EXPECT_EQ(L"ACTION: Get the hardware ID.", log.Lines().back());

    g_pDeviceMonitor->callback = RecordingCallback;
    // The callback is back but the owner is null, and still nothing is recorded. Both fields are
    // needed for a call.
    g_pDeviceMonitor->owner = nullptr;
    DetectDevice(network.data(), DBT_DEVICEARRIVAL);
    EXPECT_TRUE(g_Actions.empty());
}

// --- FindModemCdromInterface ------------------------------------------------------------------

TEST_F(DetectTest, ModemCdromIsFoundAtItsOwnParentOrGrandparentLevel) {
    // The first-mode CD-ROM matches at the second level (its mass-storage interface).
    m_pModem->PlugIn(ModemModel::Mode::First);
    {
        // 0 means found. Each ID examined is logged, indented four spaces per level up from the
        // device, and the modem's CD-ROM matches at its parent.
        LogCapture log;
        EXPECT_EQ(0, FindModemCdromInterface());
        EXPECT_EQ(
            (std::vector<std::wstring>{L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001",
                                       L"    USB\\VID_3A9C&PID_B710&MI_00\\7&2C1A&0&0001"}),
            log.Lines());
    }
    // A foreign CD-ROM listed first: its three levels are logged, then the modem's matches.
    ModemModel machine;
    // The foreign CD-ROM is added before the plug-in, so it is listed first and its three levels
    // come before the modem's two, five lines in all.
    machine.Install();
    machine.AddForeignVirtualCdrom();
    machine.PlugIn(ModemModel::Mode::First);
    {
        LogCapture log;
        EXPECT_EQ(0, FindModemCdromInterface());
        EXPECT_EQ(5u, log.Lines().size()) << JoinLines(log.Lines());
        EXPECT_EQ(L"        USB\\VID_6D21&PID_0A66\\0019E06B", log.Lines()[2]);
    }
    // However many devices the search walks, it opens the CD-ROM interface list once and destroys
    // it once.
    EXPECT_EQ((std::vector<std::wstring>{L"SetupDiGetClassDevs(CD-ROM interfaces)",
                                         L"SetupDiDestroyDeviceInfoList"}),
              machine.Calls());
}

TEST_F(DetectTest, NoModemOrNoParentsMeansNotFound) {
    m_pModem->AddForeignVirtualCdrom();
    EXPECT_EQ(-1, FindModemCdromInterface());

    // Wine's configuration manager never answers for a parent: only the device's own ID is seen.
    ModemModel machine;
    machine.Install();
    machine.PlugIn(ModemModel::Mode::First);
    // With every parent lookup failing, only the device's own ID is logged (one line) and the
    // search ends with -1.
    machine.failParent = CR_FAILURE;
    LogCapture log;
    EXPECT_EQ(-1, FindModemCdromInterface());
    EXPECT_EQ(1u, log.Lines().size());
    // The modem in network mode has no CD-ROM at all.
    ModemModel network;
    network.Install();
    network.PlugIn(ModemModel::Mode::Network);
    EXPECT_EQ(-1, FindModemCdromInterface());
}

// Fails the device-list call the way the platform does: last error set, INVALID_HANDLE_VALUE
// returned.
HDEVINFO WINAPI FailingClassDevs(const GUID*, PCWSTR, HWND, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

TEST_F(DetectTest, DeviceListFailureIsSilent) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    // FindModemCdromInterface gives -1 for a failed list and, unlike the detection path, logs
    // nothing at all.
    g_Platform.SetupDiGetClassDevsW = FailingClassDevs;
    LogCapture log;
    EXPECT_EQ(-1, FindModemCdromInterface());
    EXPECT_EQ(L"", log.Text());
}

// --- RegisterNotifications --------------------------------------------------------------------

TEST_F(DetectTest, SevenClassesAreRegisteredInOrderForTheStatusHandle) {
    // RefuseSlotThree checks that the recipient handle is exactly this value, so the registration
    // is shown to target the status handle.
    g_hServiceStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);
    int bOk = 0;
    RegisterNotifications(&bOk);
    EXPECT_EQ(1, bOk);
    // The classes in registration order, compared slot by slot with what the model recorded. A
    // reordering fails even if the set is the same.
    const GUID expected[] = {
        {0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}},
        {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
        {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}},
        {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
        {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}},
        {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}},
        {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
    };
    std::vector<GUID> registered = m_pModem->RegisteredClasses();
    ASSERT_EQ(7u, registered.size());
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(expected[i] == registered[i]) << "slot " << i;
        // Each slot's returned handle is kept in the monitor, at the same index as its class.
        EXPECT_NE(nullptr, g_pDeviceMonitor->notifications[i]);
    }
}

int g_nRegistrations;
DEV_BROADCAST_DEVICEINTERFACE_W g_stLastFilter;
// The post-increment means the comparison sees 0, 1, 2, 3, so the fourth call (slot 3) is refused.
// Handles otherwise count up from 0x101, which is never null.
HDEVNOTIFY WINAPI RefuseSlotThree(HANDLE hRecipient, LPVOID pFilter, DWORD dwFlags) {
    EXPECT_EQ(reinterpret_cast<HANDLE>(0x5150), hRecipient);
    EXPECT_EQ(static_cast<DWORD>(DEVICE_NOTIFY_SERVICE_HANDLE), dwFlags);
    // Copies each filter, so after the run the last one, slot 3's, can be checked.
    g_stLastFilter = *static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(pFilter);
    if (g_nRegistrations++ == 3) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(0x100 + g_nRegistrations));
}

TEST_F(DetectTest, RefusedSlotStopsTheRegistrationAndLeavesTheFlag) {
    g_hServiceStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);
    g_Platform.RegisterDeviceNotificationW = RefuseSlotThree;
    g_nRegistrations = 0;
    int bOk = 0;
    LogCapture log;
    RegisterNotifications(&bOk);
    EXPECT_EQ(0, bOk);
    // Four calls: registration stops at the refused slot, leaves slots 3 to 6 empty and bOk at 0.
    EXPECT_EQ(4, g_nRegistrations);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(nullptr, g_pDeviceMonitor->notifications[i]);
    for (int i = 3; i < 7; ++i)
        EXPECT_EQ(nullptr, g_pDeviceMonitor->notifications[i]);
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Register the notifications.",
                                         L"ERROR: Failed to register the notification of the device(3)."}),
              log.Lines());
    // 32 is sizeof of the structure: 28 bytes of header plus one wchar_t of name, padded to a
    // multiple of four.
    EXPECT_EQ(32u, g_stLastFilter.dbcc_size);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE), g_stLastFilter.dbcc_devicetype);
    EXPECT_EQ(0u, g_stLastFilter.dbcc_reserved);
    EXPECT_EQ(L'\0', g_stLastFilter.dbcc_name[0]);
}

} // namespace
