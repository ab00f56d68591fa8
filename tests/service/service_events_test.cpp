// The service's entries in the Application event log: its message table in the built program, the
// event source that -install registers and -uninstall removes, and the events each run reports,
// recorded through the platform table with their type, ID and inserts.
#include "modem_service_test.h"

#include "event_log_recorder.h"
#include "event_source_key.h"
#include "genie_launch.h"
#include "service_commands.h"
#include "service_events.h"
#include "service_runtime.h"

#include <string>
#include <vector>

namespace {

const wchar_t kCdromId[] = L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&0001";

std::wstring WindowsPath(const char* pszUnix) {
    std::wstring csPath = L"Z:";
    for (const char* p = pszUnix; *p != '\0'; ++p)
        csPath += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return csPath;
}

RECORDED_EVENT Event(DWORD dwId, std::vector<std::wstring> inserts = {}) {
    return RECORDED_EVENT{FindEventMessage(dwId)->wType, dwId, std::move(inserts)};
}

const std::wstring kSeen = L"seen, the CD-ROM was gone when the follow-up was due";
const std::wstring kNotSeen = L"not seen, the CD-ROM was still there for the follow-up";
const std::wstring kPair = L"with a request and its follow-up 15 seconds later";

} // namespace

TEST(ServiceEventMessages, EveryMessageFormatsFromTheBuiltProgramWithItsInserts) {
    messagetable::ExpectProgramFormats(WindowsPath(SENQUILL_EXE), kEventMessages);
}

// --- The event source --------------------------------------------------------------------------

namespace {
SC_HANDLE WINAPI NoManager(LPCWSTR, LPCWSTR, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
LSTATUS WINAPI RefusedValue(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
    return ERROR_ACCESS_DENIED;
}

class EventSourceTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
        int bDone = 0;
        InitServiceGlobals(&bDone);
        // The control manager refuses: what is left to see is the event source alone.
        g_Platform.OpenSCManagerW = NoManager;
    }
    void TearDown() override {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
        ServiceTest::TearDown();
    }
};
} // namespace

// The source is the program's own, whatever the control manager says; a second -install keeps it
// whole and -uninstall takes it away.
TEST_F(EventSourceTest, InstallRegistersTheProgramAsItsMessageFileAndUninstallRemovesIt) {
    for (int i = 0; i < 2; ++i) {
        InstallService();
        const EVENT_SOURCE_KEY key = ReadEventSourceKey(L"Senquill");
        ASSERT_TRUE(key.bExists);
        EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), key.dwFileType);
        EXPECT_EQ(std::wstring(g_szModulePath), key.csFile);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), key.dwTypesType);
        EXPECT_EQ(7u, key.dwTypes);
    }
    LogCapture log;
    UninstallService();
    EXPECT_FALSE(ReadEventSourceKey(L"Senquill").bExists);
    UninstallService();
    EXPECT_FALSE(log.Has(L"ERROR: Failed to remove the event source for the error(2)."))
        << "nothing to remove";
}

TEST_F(EventSourceTest, AValueThatCannotBeWrittenIsLogged) {
    g_Platform.RegSetValueExW = RefusedValue;
    LogCapture log;
    InstallService();
    EXPECT_TRUE(log.Has(L"ERROR: Failed to register the event source for the error(5)."))
        << JoinLines(log.Lines());
}

// --- The events of a run ------------------------------------------------------------------------

namespace {
class ServiceEventsTest : public ModemServiceTest {
  protected:
    void SetUp() override {
        ModemServiceTest::SetUp();
        m_pEvents = std::make_unique<EventLogRecorder>(g_Platform);
    }
    void TearDown() override {
        ModemServiceTest::TearDown();
        m_pEvents.reset();
    }
    void Stop() { ServiceCtrlHandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr); }
    std::vector<RECORDED_EVENT> Events() const { return m_pEvents->Events(); }

    std::unique_ptr<EventLogRecorder> m_pEvents;
};
} // namespace

// One event per device action: the CD-ROM ejected (the switch seen when it was gone by the
// follow-up), the browser opened in the session that has the user; start and stop around them.
TEST_F(ServiceEventsTest, PlugInReportsTheEjectAndTheBrowserBetweenStartAndStop) {
    m_pModem->loggedOnSessions = {2};
    StartService();
    m_pModem->PlugIn(ModemModel::Mode::First);
    DeliverEvents();
    Stop();
    EXPECT_EQ((std::vector<RECORDED_EVENT>{
                  Event(SENQUILL_STARTED), Event(SENQUILL_CDROM_EJECTED, {kCdromId, kPair, kSeen}),
                  Event(SENQUILL_BROWSER_OPENED, {L"kolvar.modem", L"2"}), Event(SENQUILL_STOPPED)}),
              Events());
    EXPECT_EQ(m_pEvents->Opened(), m_pEvents->Closed());
    for (const std::wstring& source : m_pEvents->Sources())
        EXPECT_EQ(L"Senquill", source);
}

// The other roads of an eject, and an eject that fails.
TEST_F(ServiceEventsTest, EachEjectRoadAndFailureIsOneEvent) {
    const struct {
        const char* name;
        bool bFlag;       // FirstTimeReboot set
        DWORD msToSwitch; // INFINITE: the modem stays a CD-ROM
        std::vector<DWORD> ioctlFailures;
        RECORDED_EVENT expected;
    } cases[] = {
        {"flagged",
         true,
         0,
         {},
         Event(SENQUILL_CDROM_EJECTED,
               {kCdromId, L"with one request, the one for a modem after a restart (FirstTimeReboot was set)",
                L"not watched on this road"})},
        {"stays a CD-ROM", false, INFINITE, {}, Event(SENQUILL_CDROM_EJECTED, {kCdromId, kPair, kNotSeen})},
        {"first refused, follow-up taken",
         false,
         INFINITE,
         {ERROR_IO_DEVICE, 0},
         Event(SENQUILL_CDROM_EJECTED, {kCdromId, kPair, kNotSeen})},
        {"both refused",
         false,
         INFINITE,
         {ERROR_IO_DEVICE, ERROR_IO_DEVICE},
         Event(SENQUILL_EJECT_FAILED, {kCdromId, L"the eject request", L"1117", L""})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.bFlag) {
            HKEY hKey = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
            DWORD dwOne = 1;
            RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOne),
                           sizeof(dwOne));
            RegCloseKey(hKey);
        }
        m_pModem->msToSwitch = c.msToSwitch;
        m_pModem->ioctlFailures = c.ioctlFailures;
        m_pModem->loggedOnSessions.clear(); // no browser: the eject's event alone
        StartService();
        m_pEvents->Clear();
        m_pModem->PlugIn(ModemModel::Mode::First);
        DeliverEvents();
        std::vector<RECORDED_EVENT> events = Events();
        ASSERT_FALSE(events.empty());
        RECORDED_EVENT e = events.front();
        if (c.expected.dwId == SENQUILL_EJECT_FAILED && e.inserts.size() == 4)
            e.inserts[3] = L""; // the system's text of the code
        EXPECT_EQ(c.expected, e);
    }
}

// A launch that fails says at which step and why; nobody logged on is a warning of its own.
TEST_F(ServiceEventsTest, LaunchFailuresSayWhichStepFailed) {
    const struct {
        const char* name;
        DWORD ModemModel::*pFail; // null: nobody logged on
        RECORDED_EVENT expected;
    } cases[] = {
        {"nobody logged on", nullptr, Event(SENQUILL_NO_USER_SESSION, {L"kolvar.modem", L"1008"})},
        {"no token copy", &ModemModel::failDuplicateToken,
         Event(SENQUILL_LAUNCH_FAILED, {L"kolvar.modem", L"taking the user's token", L"5", L""})},
        {"no environment", &ModemModel::failEnvironment,
         Event(SENQUILL_LAUNCH_FAILED, {L"kolvar.modem", L"making the user's environment", L"5", L""})},
        {"no process", &ModemModel::failUserProcess,
         Event(SENQUILL_LAUNCH_FAILED,
               {L"kolvar.modem", L"starting the browser command in the user's session", L"5", L""})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.pFail == nullptr)
            m_pModem->loggedOnSessions.clear();
        else
            (*m_pModem).*(c.pFail) = ERROR_ACCESS_DENIED;
        StartService();
        m_pEvents->Clear();
        m_pModem->PlugIn(ModemModel::Mode::Network);
        DeliverEvents();
        std::vector<RECORDED_EVENT> events = Events();
        ASSERT_EQ(1u, events.size());
        if (events[0].inserts.size() == 4) {
            EXPECT_FALSE(events[0].inserts[3].empty()) << "the system's text of the code";
            events[0].inserts[3] = L"";
        }
        EXPECT_EQ(c.expected, events[0]);
    }
}

namespace {
ULONGLONG g_ullNow = 0;
ULONGLONG WINAPI ScriptedTicks() {
    return g_ullNow;
}
} // namespace

// The same error again within a minute is left out; another error, a minute later, or information
// is reported. The log is not the event log: these reports do not depend on SaveLog.
TEST_F(ServiceEventsTest, TheSameErrorIsReportedAtMostOnceAMinute) {
    g_Platform.GetTickCount64 = ScriptedTicks;
    g_ullNow = 1000000;
    ReportEjectFailed(kCdromId, L"opening the CD-ROM", ERROR_ACCESS_DENIED);
    g_ullNow += kRepeatedErrorGapMs - 1;
    ReportEjectFailed(kCdromId, L"opening the CD-ROM", ERROR_ACCESS_DENIED); // left out
    ReportEjectFailed(kCdromId, L"the eject request", ERROR_ACCESS_DENIED);  // another error
    ReportBrowserOpened(1);
    ReportBrowserOpened(1); // information is never left out
    g_ullNow += 1;
    ReportEjectFailed(kCdromId, L"opening the CD-ROM", ERROR_ACCESS_DENIED); // a minute after the first
    EXPECT_EQ((std::vector<DWORD>{SENQUILL_EJECT_FAILED, SENQUILL_EJECT_FAILED, SENQUILL_BROWSER_OPENED,
                                  SENQUILL_BROWSER_OPENED, SENQUILL_EJECT_FAILED}),
              m_pEvents->Ids());
    EXPECT_EQ(L"opening the CD-ROM", m_pEvents->Events().back().inserts[1]);
}

namespace {
DWORD g_dwFolderAttributes = 0;
DWORD WINAPI ScriptedAttributes(LPCWSTR) {
    if (g_dwFolderAttributes == INVALID_FILE_ATTRIBUTES)
        SetLastError(ERROR_FILE_NOT_FOUND);
    return g_dwFolderAttributes;
}
} // namespace

// A log folder refused (here: a link) is told in the event log, where it is seen without the log; a
// folder that is not there is no refusal.
TEST_F(ServiceEventsTest, ARefusedLogFolderIsReportedAndAMissingOneIsNot) {
    const std::wstring folder = MakeTempFolder();
    g_Platform.GetFileAttributesW = ScriptedAttributes;
    g_dwFolderAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_FALSE(CMOpenLogInFolder(folder.c_str()));
    g_dwFolderAttributes = INVALID_FILE_ATTRIBUTES;
    EXPECT_FALSE(CMOpenLogInFolder(folder.c_str()));
    RemoveTempFolder(folder);
    EXPECT_EQ((std::vector<RECORDED_EVENT>{Event(SENQUILL_LOG_FOLDER_REFUSED, {folder})}),
              m_pEvents->Events());
}

// Events dropped from a full device queue: one warning with the count and the queue's size.
TEST_F(ServiceEventsTest, DroppedDeviceEventsAreAWarningWithTheCount) {
    ReportEventsDropped(3, 16);
    EXPECT_EQ((std::vector<RECORDED_EVENT>{Event(SENQUILL_EVENTS_DROPPED, {L"3", L"16"})}),
              m_pEvents->Events());
}
