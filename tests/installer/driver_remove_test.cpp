/*
 * Checks RemoveDriver, RemoveRegistry and UninstallDriver against real devices added through
 * TestDevices. Each device carries m_tag in its hardware IDs, so no other device can match. The
 * tests show that RemoveDriver removes the devices under the given enumerator whose first hardware
 * ID contains the pattern, in any case. RemoveRegistry runs it for each g_arDevPVGUID entry and
 * logs each result. Failures are injected through g_Platform, and the uninstall test records calls
 * with a FakeDriverStack.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <regex>
#include <setupapi.h>
#include "console_log.h"
#include "driver_remove.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "os_identity.h"
#include "test_devices.h"

using namespace testsupport;

namespace {
class DriverRemove : public ::testing::Test {
  protected:
    // Points g_TraceLog at m_app after it is built, so the code logs into m_app.LogFile().
    DriverRemove() { g_TraceLog.Init(m_app.Name().c_str()); }
    std::vector<std::string> Log() const {
        std::vector<std::string> lines = LogMessages(m_app.LogFile());
        static const std::regex line(R"(^(\w+)\(\d+\))");
        for (std::string& l : lines)
            l = std::regex_replace(l, line, "$1(L)");
        return lines;
    }
    // A hardware-ID fragment no other device in the prefix has.
    std::wstring m_tag =
        L"HLVT" + std::to_wstring(GetCurrentProcessId()) + L"X" + std::to_wstring(GetTickCount());
    AppFixture m_app{AppFixture::SaveLog::One};
    StdoutCapture m_out;
    PlatformScope m_scope;
    TestDevices m_devices;
};

// Pairs a pattern with an enumerator. Devices added through m_devices are found under "ROOT".
DEV_PVGUID Dev(const std::wstring& pidvid, const std::wstring& enumerator) {
    return {pidvid, enumerator};
}
} // namespace

// onlyLater has the pattern only in its second hardware ID. other has "OTHER" between "PID_" and
// the tag. Neither first ID contains "vid_1c4e&pid_" plus the tag.
TEST_F(DriverRemove, RemovesExactlyTheDevicesWhoseFirstHardwareIdMatches) {
    const std::wstring t = m_tag;
    const std::wstring upperMatch =
        m_devices.Add({L"USB\\VID_1C4E&PID_" + t + L"&REV_0001", L"USB\\VID_1C4E"});
    const std::wstring lowerMatch = m_devices.Add({L"usb\\vid_1c4e&pid_" + t});
    const std::wstring onlyLater = m_devices.Add({L"USB\\VID_9F0E&PID_0001", L"USB\\VID_1C4E&PID_" + t});
    const std::wstring other = m_devices.Add({L"USB\\VID_1C4E&PID_OTHER" + t});
    for (const std::wstring& id : m_devices.Ids())
        ASSERT_TRUE(DeviceExists(id)) << Utf8(id);

    // The pattern is given in mixed case to show that the match ignores case.
    EXPECT_EQ(0, RemoveDriver(Dev(L"Vid_1c4e&PID_" + t, L"ROOT")));
    EXPECT_FALSE(DeviceExists(upperMatch));
    EXPECT_FALSE(DeviceExists(lowerMatch));
    EXPECT_TRUE(DeviceExists(onlyLater));
    EXPECT_TRUE(DeviceExists(other));

    // Both removals are reported in lower case, with the text of the code the call left.
    const std::string lowerTag = Utf8(t);
    // Lower-cased because the removal reports print the hardware ID in lower case.
    std::string lt = lowerTag;
    for (char& c : lt)
        c = static_cast<char>(tolower(c));
    // The optional "&rev_0001" lets one pattern count both removals. The error text before the
    // code is not checked.
    const std::regex removed("Remove\\[usb\\\\vid_1c4e&pid_" + lt +
                             "(&rev_0001)?\\]='TRUE' [^\\r\\n]*\\(0x[0-9a-f]{8}\\)\\r\\n");
    const std::string out = m_out.Text();
    EXPECT_EQ(2, std::distance(std::sregex_iterator(out.begin(), out.end(), removed), std::sregex_iterator()))
        << out;
    const std::vector<std::string> log = Log();
    // The header plus two removals. log[1] starts with the shared prefix whichever device went
    // first.
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("RemoveDriver(L)", log[0]);
    EXPECT_EQ(0u, log[1].find("RemoveDriver(L) Remove[usb\\vid_1c4e&pid_" + lt));
}

TEST_F(DriverRemove, APartialPatternRemovesEveryDeviceContainingIt) {
    const std::wstring a = m_devices.Add({L"HALVT\\VID_" + m_tag + L"&PID_0001"});
    const std::wstring b = m_devices.Add({L"HALVT\\VID_" + m_tag + L"&PID_0002"});
    // c has an X between the tag and '&', so it lacks "vid_" + tag + "&".
    const std::wstring c = m_devices.Add({L"HALVT\\VID_" + m_tag + L"X&PID_0003"});
    g_arDevPVGUID = {Dev(L"vid_" + m_tag + L"&", L"ROOT")};
    RemoveRegistry();
    EXPECT_FALSE(DeviceExists(a));
    EXPECT_FALSE(DeviceExists(b));
    EXPECT_TRUE(DeviceExists(c));
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("RemoveRegistry(L)", log.front());
    EXPECT_EQ("RemoveRegistry(L) RemoveDriver=0", log.back());
}

TEST_F(DriverRemove, NothingToRemove) {
    const std::wstring keep = m_devices.Add({L"HALVT\\KEEP_" + m_tag});
    const struct {
        std::vector<DEV_PVGUID> list;
        std::vector<std::string> log;
    } cases[] = {
        {{}, {"RemoveRegistry(L)"}},
        {{Dev(L"NOMATCH_" + m_tag, L"ROOT")},
         {"RemoveRegistry(L)", "RemoveDriver(L)", "RemoveRegistry(L) RemoveDriver=0"}},
        // An enumerator that has no devices gives an empty set, walked like any other.
        {{Dev(L"KEEP_" + m_tag, L"HALVNOSUCHENUM")},
         {"RemoveRegistry(L)", "RemoveDriver(L)", "RemoveRegistry(L) RemoveDriver=0"}},
    };
    for (const auto& c : cases) {
        // A fresh application per case, so each log holds only that case's lines.
        AppFixture app(AppFixture::SaveLog::One);
        g_TraceLog.Init(app.Name().c_str());
        g_arDevPVGUID = c.list;
        RemoveRegistry();
        std::vector<std::string> log = LogMessages(app.LogFile());
        for (std::string& l : log)
            l = std::regex_replace(l, std::regex(R"(^(\w+)\(\d+\))"), "$1(L)");
        EXPECT_EQ(c.log, log);
    }
    // The device with a similar ID survives every case, and nothing is printed.
    EXPECT_TRUE(DeviceExists(keep));
    EXPECT_EQ("", m_out.Text());
}

namespace {
// Makes the device list fail with ERROR_INVALID_DATA (0x0000000d).
HDEVINFO WINAPI FailingClassDevs(const GUID*, PCWSTR, HWND, DWORD) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
}
// Makes every removal request fail with ERROR_ACCESS_DENIED.
BOOL WINAPI RefusingClassInstaller(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
} // namespace

TEST_F(DriverRemove, FailuresAreReportedAndTheWalkGoesOn) {
    const std::wstring a = m_devices.Add({L"HALVT\\REFUSE_" + m_tag + L"_A"});
    const std::wstring b = m_devices.Add({L"HALVT\\REFUSE_" + m_tag + L"_B"});
    g_Platform.SetupDiCallClassInstaller = RefusingClassInstaller;
    // RemoveDriver still returns 0 and reports each failed device in turn.
    EXPECT_EQ(0, RemoveDriver(Dev(L"refuse_" + m_tag, L"ROOT")));
    EXPECT_TRUE(DeviceExists(a));
    EXPECT_TRUE(DeviceExists(b));
    std::string lt = Utf8(m_tag);
    for (char& c : lt)
        c = static_cast<char>(tolower(c));
    const std::string denied = Utf8(ErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ("Remove[halvt\\refuse_" + lt + "_a]='FALSE' " + denied + "(0x00000005)\r\n" +
                  "Remove[halvt\\refuse_" + lt + "_b]='FALSE' " + denied + "(0x00000005)\r\n",
              m_out.Text());

    // Without a device list RemoveDriver returns 1 for each entry, and RemoveRegistry still goes
    // on to the next.
    g_Platform.SetupDiGetClassDevsW = FailingClassDevs;
    g_arDevPVGUID = {Dev(L"x", L"ROOT"), Dev(L"y", L"ROOT")};
    RemoveRegistry();
    const std::vector<std::string> log = Log();
    const std::string invalid = "RemoveDriver(L) DeviceInfoSet==INVALID_HANDLE_VALUE " +
                                Utf8(ErrorText(ERROR_INVALID_DATA)) + "(0x0000000d)";
    // Only the last seven entries are compared, because the log already holds the first half's
    // lines.
    ASSERT_GE(log.size(), 7u);
    const std::vector<std::string> tail(log.end() - 7, log.end());
    const std::vector<std::string> expected = {"RemoveRegistry(L)",
                                               "RemoveDriver(L)",
                                               invalid,
                                               "RemoveRegistry(L) RemoveDriver=1",
                                               "RemoveDriver(L)",
                                               invalid,
                                               "RemoveRegistry(L) RemoveDriver=1"};
    EXPECT_EQ(expected, tail);
}

TEST_F(DriverRemove, UninstallPassesFlagsAndRegistersTheCallbackAroundEachPackage) {
    // A local fake, since this fixture holds none.
    FakeDriverStack fake;
    // 0xE0000302 is printed as iResult=-536870142, the same bits read as a signed int.
    fake.dwUninstallResult = 0xE0000302;
    // A nonzero event, printed as "Event:3" with its code once per package.
    fake.events = {{5, L"Busy"}};
    g_arInstINF.clear();
    INST_INF e;
    e.csINF = L"C:\\d\\a.inf";
    e.iRequire = 4;
    g_arInstINF.push_back(e);
    e.csINF = L"C:\\d\\b.inf";
    e.iRequire = 0;
    g_arInstINF.push_back(e);
    // UninstallDriver returns 0 though both packages failed, and each entry's iRequire is echoed.
    EXPECT_EQ(0, UninstallDriver());
    std::vector<std::wstring> calls;
    for (const CALL& c : fake.calls)
        calls.push_back(c.name + L":" + c.text + L":" + std::to_wstring(c.dwFlags) +
                        (c.bCallbackSet ? L"+" : L"-"));
    // Each package is uninstalled with flags 38 (0x26), inside its own SetLog set/clear pair.
    const std::vector<std::wstring> expected = {
        L"SetLog:set:0+", L"Uninstall:C:\\d\\a.inf:38+", L"SetLog:null:0-",
        L"SetLog:set:0+", L"Uninstall:C:\\d\\b.inf:38+", L"SetLog:null:0-"};
    EXPECT_EQ(expected, calls);
    const std::string ver = std::to_string(g_nOsVer);
    EXPECT_EQ("LOG Event:3, Busy(0x00000005)\r\nUninstallDriverInf, nOsVer=" + ver +
                  ", iResult=-536870142, csINF='C:\\d\\a.inf', iRequire=4\r\n"
                  "LOG Event:3, Busy(0x00000005)\r\nUninstallDriverInf, nOsVer=" +
                  ver + ", iResult=-536870142, csINF='C:\\d\\b.inf', iRequire=0\r\n",
              m_out.Text());
    const std::vector<std::string> log = Log();
    // UninstallDriverInf's Start!/End! bracket the event, and UninstallDriver then logs the result
    // with the path.
    const std::vector<std::string> expectedLog = {
        "UninstallDriver(L) Start!",
        "UninstallDriverInf(L) Start!",
        "LOG Event:3, Busy(0x00000005)",
        "UninstallDriverInf(L) End!",
        "UninstallDriver(L) UninstallDriverInf=-536870142 'C:\\d\\a.inf'",
        "UninstallDriverInf(L) Start!",
        "LOG Event:3, Busy(0x00000005)",
        "UninstallDriverInf(L) End!",
        "UninstallDriver(L) UninstallDriverInf=-536870142 'C:\\d\\b.inf'",
        "UninstallDriver(L) End!"};
    EXPECT_EQ(expectedLog, log);
}
