// The virtual CD-ROM eject: which CD-ROM is chosen, the pass-through request byte for byte, and the
// order of opens, requests, closes and the wait on both roads of the FirstTimeReboot flag.
#include "service_test_support.h"

#include "cdrom_eject.h"
#include "modem_model.h"

#include <string>
#include <vector>

namespace {

const std::wstring kModemCdromPath = L"\\\\?\\USBSTOR#CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00#8&3D2B&0&0001#{"
                                     L"53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// The request as it must leave the service: 44-byte header, no data, sense at 80, START STOP UNIT.
std::vector<BYTE> ExpectedRequest(BYTE m1, BYTE m2) {
    // The 100 bytes hold the 44-byte header, an empty data area and 18 sense bytes from 80 to 97.
    // Every byte not set stays zero, including the data transfer length.
    std::vector<BYTE> b(100, 0);
    b[0] = 44;  // Length
    b[6] = 6;   // CdbLength
    b[7] = 18;  // SenseInfoLength
    b[8] = 2;   // DataIn: unspecified
    b[16] = 30; // TimeOutValue
    b[20] = 44; // DataBufferOffset
    b[24] = 80; // SenseInfoOffset
    // m1 and m2 fill CDB bytes 2 and 3 and carry the markers: 1B B1 on the normal road, 1B C1 on
    // the flagged one and 00 00 in the follow-up. The CDB is copied in at offset 28.
    const BYTE cdb[6] = {0x1B, 0x01, m1, m2, 0x02, 0x00};
    for (int i = 0; i < 6; ++i)
        b[28 + i] = cdb[i];
    return b;
}

// If the key cannot be created, ASSERT_EQ fails the test and returns from this function before the
// value is written.
void SetFlag(DWORD dwValue) {
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                   sizeof(dwValue));
    RegCloseKey(hKey);
}

// Tests only whether the value exists, whatever its content.
bool FlagExists() {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    bool bExists =
        RegQueryValueExW(hKey, L"FirstTimeReboot", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(hKey);
    return bExists;
}

class EjectTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Deleting the key makes each test start without the FirstTimeReboot flag.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, CMBrandKeyPath());
        m_pModem = std::make_unique<ModemModel>();
        m_pModem->Install();
    }
    void TearDown() override {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, CMBrandKeyPath());
        // Checked before the base TearDown, while the model can still count the open CD-ROM
        // handles.
        EXPECT_EQ(0, m_pModem->OpenHandles()) << "every CD-ROM handle is closed";
        ServiceTest::TearDown();
        m_pModem.reset();
    }
    std::unique_ptr<ModemModel> m_pModem;
};

TEST_F(EjectTest, DevicePathFromInstanceId) {
    EXPECT_EQ(kModemCdromPath,
              CdromDevicePath(L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001"));
    EXPECT_EQ(
        L"\\\\?\\USBSTOR#CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00#1&2&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
        CdromDevicePath(L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\1&2&0"));
}

TEST_F(EjectTest, NormalRoadSendsMarkedEjectWaitsThenPlainEjectOnANewHandle) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    // 20000 ms is longer than the 15000 ms wait, so the second open still finds the CD-ROM.
    m_pModem->msToSwitch = 20000; // still in the first mode when the follow-up comes
    LogCapture log;
    SendStopUnit(kModemCdromPath);

    // Each request uses its own handle, closed before the wait, and the follow-up opens the same
    // path again.
    EXPECT_EQ(
        (std::vector<std::wstring>{L"CreateFileW " + kModemCdromPath, L"DeviceIoControl 1b b1",
                                   L"CloseHandle cdrom", L"Sleep 15000", L"CreateFileW " + kModemCdromPath,
                                   L"DeviceIoControl 0 0", L"CloseHandle cdrom"}),
        m_pModem->Calls());
    std::vector<ModemModel::Request> requests = m_pModem->Requests();
    ASSERT_EQ(2u, requests.size());
    // Both requests must use the same code and a 100-byte buffer that serves as both input and
    // output.
    for (const ModemModel::Request& r : requests) {
        EXPECT_EQ(0x4D004u, r.code);
        EXPECT_EQ(100u, r.inBytes);
        EXPECT_EQ(100u, r.outBytes);
        EXPECT_TRUE(r.sameBuffer);
    }
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), requests[0].bytes);
    // The follow-up reuses the buffer as the first request returned it: only the markers change.
    std::vector<BYTE> followUp = ExpectedRequest(0x00, 0x00);
    // Byte 2 and the first sense byte are what the first request wrote back into the shared
    // buffer, and the follow-up leaves them as they are.
    followUp[2] = 0x02;
    followUp[80] = 0x70;
    EXPECT_EQ(followUp, requests[1].bytes);
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Send the stop unit command to " + kModemCdromPath + L".",
                                         L"INFO: CMRegistryGetFlag( 0 )."}),
              log.Lines());
}

TEST_F(EjectTest, FlaggedRoadSendsOneRequestAndDeletesTheFlag) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    // 60000 ms keeps the modem in its first mode through the whole test, so both ejects reach it.
    m_pModem->msToSwitch = 60000;
    SetFlag(1);
    {
        LogCapture log;
        SendStopUnit(kModemCdromPath);
        EXPECT_EQ(
            (std::vector<std::wstring>{L"ACTION: Send the stop unit command to " + kModemCdromPath + L".",
                                       L"INFO: CMRegistryGetFlag( 1 ).", L"INFO: CMRegistryDeleteFlag."}),
            log.Lines());
    }
    EXPECT_FALSE(FlagExists());
    EXPECT_EQ((std::vector<std::wstring>{L"CreateFileW " + kModemCdromPath, L"DeviceIoControl 1b c1",
                                         L"CloseHandle cdrom"}),
              m_pModem->Calls());
    // The flagged road sends one request marked C1 and does not wait.
    ASSERT_EQ(1u, m_pModem->Requests().size());
    EXPECT_EQ(ExpectedRequest(0x1B, 0xC1), m_pModem->Requests()[0].bytes);
    EXPECT_TRUE(m_pModem->Sleeps().empty());

    // The flag is gone: the next eject takes the normal road.
    SendStopUnit(kModemCdromPath);
    // The second eject adds two requests to the first one. A single 15000 sleep in total shows
    // that the flagged road never slept.
    ASSERT_EQ(3u, m_pModem->Requests().size());
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), m_pModem->Requests()[1].bytes);
    EXPECT_EQ(std::vector<DWORD>{15000}, m_pModem->Sleeps());
}

TEST_F(EjectTest, FailuresOnTheNormalRoad) {
    const std::wstring kOpenFailure = L"ERROR: Failed to CreateFile for CdromHandle.";
    const struct {
        const char* pszName;
        DWORD msToSwitch;
        std::vector<DWORD> ioctlFailures;
        bool bUnplugDuringWait;
        // These lines follow the first two: the ACTION line and the flag line.
        std::vector<std::wstring> tail; // log after the flag line
        size_t nRequests;
    } cases[] = {
        {"first request fails",
         20000,
         {ERROR_GEN_FAILURE},
         false,
         {L"ERROR: Failed to send the stop unit command for the error(31)."},
         2},
        {"follow-up fails: not reported", 20000, {0, ERROR_GEN_FAILURE}, false, {}, 2},
        {"modem gone before the follow-up", 5000, {}, false, {kOpenFailure}, 1},
        {"unplugged after a failed request: no report of it",
         20000,
         {ERROR_GEN_FAILURE},
         true,
         {kOpenFailure},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        ModemModel modem;
        modem.Install();
        modem.PlugIn(ModemModel::Mode::First);
        modem.msToSwitch = c.msToSwitch;
        modem.ioctlFailures = c.ioctlFailures;
        modem.unplugAtSleep = c.bUnplugDuringWait;
        LogCapture log;
        std::wstring path =
            CdromDevicePath(L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001");
        SendStopUnit(path);
        std::vector<std::wstring> lines = log.Lines();
        // This guarantees that lines.begin() + 2 stays within the vector.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(c.tail, std::vector<std::wstring>(lines.begin() + 2, lines.end()));
        EXPECT_EQ(c.nRequests, modem.Requests().size());
        // Every handle is closed on each failure path too.
        EXPECT_EQ(0, modem.OpenHandles());
    }
}

TEST_F(EjectTest, UnopenableCdromEndsBeforeAnythingElse) {
    SetFlag(1);
    LogCapture log;
    // Nothing is plugged in, so the first open fails.
    SendStopUnit(kModemCdromPath); // no such device
    EXPECT_EQ((std::vector<std::wstring>{L"ERROR: Failed to CreateFile for CdromHandle."}), log.Lines());
    EXPECT_TRUE(FlagExists()) << "the flag is only read once a CD-ROM is open";
    EXPECT_TRUE(m_pModem->Requests().empty());
}

TEST_F(EjectTest, DoEjectFindsTheVirtualCdromAndEjectsIt) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    LogCapture log;
    DoEjectCDROM();
    // The CD-ROM's entry is followed by its parent's ID, indented. The follow-up's open fails
    // because the modem has switched.
    EXPECT_EQ((std::vector<std::wstring>{
                  L"ACTION: Get the classed devices.", L"ACTION: Get the device info.",
                  L"ACTION: Get the device instance ID with MemberIndex(0).",
                  L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001",
                  L"    USB\\VID_3A9C&PID_B710&MI_00\\7&2C1A&0&0001", L"ACTION: Get the DBCC name.",
                  L"ACTION: Eject the CDROM(" + kModemCdromPath + L").",
                  L"ACTION: Send the stop unit command to " + kModemCdromPath + L".",
                  L"INFO: CMRegistryGetFlag( 0 ).", L"ERROR: Failed to CreateFile for CdromHandle."}),
              log.Lines());
    // The modem left its first mode on the marked request, so the follow-up found nothing to open.
    EXPECT_EQ(ModemModel::Mode::Network, m_pModem->CurrentMode());
    EXPECT_EQ(1u, m_pModem->Requests().size());
}

// The CD-ROM paths DoEjectCDROM opened, in order.
std::vector<std::wstring> OpenedPaths(const ModemModel& modem) {
    std::vector<std::wstring> opens;
    for (const std::wstring& call : modem.Calls()) {
        if (call.rfind(L"CreateFileW ", 0) == 0)
            opens.push_back(call.substr(12));
    }
    return opens;
}

TEST_F(EjectTest, OnlyTheModemsOwnVirtualCdromIsEjected) {
    // Another maker's VIRTUAL CD-ROM, alone: left alone.
    m_pModem->AddForeignVirtualCdrom();
    {
        LogCapture log;
        DoEjectCDROM();
        // The foreign CD-ROM is never opened, and no request is sent.
        EXPECT_TRUE(m_pModem->Requests().empty());
        EXPECT_FALSE(log.Has(L"ACTION: Get the DBCC name."));
    }
    // With the modem plugged in beside it, the other one is listed first, yet the modem's is the
    // one that gets the request, and the modem leaves its first mode.
    m_pModem->PlugIn(ModemModel::Mode::First);
    LogCapture log;
    DoEjectCDROM();
    // MemberIndex(1) shows that the modem's CD-ROM came second in the list and was still the one
    // chosen.
    EXPECT_TRUE(log.Has(L"ACTION: Get the device instance ID with MemberIndex(1)."));
    EXPECT_EQ((std::vector<std::wstring>{kModemCdromPath, kModemCdromPath}), OpenedPaths(*m_pModem))
        << "the request, then the follow-up's open (the CD-ROM has gone)";
    ASSERT_EQ(1u, m_pModem->Requests().size());
    EXPECT_EQ(ModemModel::Mode::Network, m_pModem->CurrentMode());
}

TEST_F(EjectTest, TheModemsCdromIsKnownByItsOwnIdWhereParentsCannotBeRead) {
    // Under Wine the parents can't be read; a CD-ROM whose own ID carries the modem's first-mode
    // VID/PID is still the modem's, and another maker's listed before it is still left alone.
    m_pModem->failParent = CR_FAILURE;
    m_pModem->AddForeignVirtualCdrom();
    // Added after the foreign CD-ROM, so the list order matches the case where both are plugged
    // in.
    m_pModem->AddCdrom(L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\VID_3A9C&PID_B710&0", true);
    DoEjectCDROM();
    std::wstring path =
        CdromDevicePath(L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\VID_3A9C&PID_B710&0");
    EXPECT_EQ((std::vector<std::wstring>{path, path}), OpenedPaths(*m_pModem))
        << "request, then the follow-up's open";
    EXPECT_EQ(1u, m_pModem->Requests().size());
    EXPECT_EQ(ModemModel::Mode::Network, m_pModem->CurrentMode());
}

HDEVINFO WINAPI DeniedClassDevs(const GUID*, PCWSTR, HWND, DWORD) {
    // Error 5 is what appears in the log as error(5).
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI NoInstanceId(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD) {
    // Makes the scan stop at its first member.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
}

TEST_F(EjectTest, ListOrIdFailures) {
    m_pModem->PlugIn(ModemModel::Mode::First);
    {
        // Replaces the function through g_Platform, so DoEjectCDROM gets the failure.
        g_Platform.SetupDiGetClassDevsW = DeniedClassDevs;
        LogCapture log;
        DoEjectCDROM();
        EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Get the classed devices.",
                                             L"ACTION: Failed to get the classed devices for the error(5)."}),
                  log.Lines());
    }
    m_pModem->Install();
    g_Platform.SetupDiGetDeviceInstanceIdW = NoInstanceId;
    LogCapture log;
    DoEjectCDROM();
    // A failure to read the instance ID ends the scan after its ACTION line, with no error line
    // and no request.
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Get the classed devices.", L"ACTION: Get the device info.",
                                         L"ACTION: Get the device instance ID with MemberIndex(0)."}),
              log.Lines());
    EXPECT_TRUE(m_pModem->Requests().empty());
}

} // namespace
