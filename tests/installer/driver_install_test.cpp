/*
 * Drives InstallDriverInf, InstallDriver and Update against a FakeDriverStack that records each
 * driver-store call (its name, text, flags and whether a log callback was set) and returns
 * scripted results and log events. Each test checks three things together: the recorded call
 * sequence, the text captured from standard output, and the lines of the application's log file.
 * Tests that walk the whole list set g_arInstINF first. InstallDriver also deletes the INF cache,
 * and one test sends that through g_Platform.DeleteFileW.
 */
#include <gtest/gtest.h>
#include <regex>
#include "console_log.h"
#include "driver_install.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "os_identity.h"

using namespace testsupport;

namespace {
// Both channels captured: standard output, and the log file of a fresh application with SaveLog=1.
class DriverInstall : public ::testing::Test {
  protected:
    // g_TraceLog is pointed at the fresh application in the constructor body, after m_app is
    // built, so the code under test logs into m_app.LogFile().
    DriverInstall() { g_TraceLog.Init(m_app.Name().c_str()); }
    // Rewrites a leading "Word(123)" as "Word(L)", e.g. "InstallDriverInf(57) Start!" becomes
    // "InstallDriverInf(L) Start!", so expectations don't depend on that number.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines = LogMessages(m_app.LogFile());
        static const std::regex line(R"(^(\w+)\(\d+\))");
        for (std::string& l : lines)
            l = std::regex_replace(l, line, "$1(L)");
        return lines;
    }
    AppFixture m_app{AppFixture::SaveLog::One};
    StdoutCapture m_out;
    FakeDriverStack m_fake;
};

// Builds one package entry. require defaults to 0, which the output prints as iRequire=0.
INST_INF Entry(const wchar_t* inf, bool whql, bool preinst, bool noupdate, const wchar_t* pidvid,
               int require = 0) {
    INST_INF e;
    e.csINF = inf;
    e.bWHQL = whql;
    e.bPREINST = preinst;
    e.bNOUPDATE = noupdate;
    e.csPIDVID = pidvid;
    e.iRequire = require;
    return e;
}
} // namespace

TEST_F(DriverInstall, PreinstallFlagsFollowWhqlAndPreinst) {
    // The table shows the bits one at a time: whql false adds 0x10 and preinst false adds 0x01 to
    // 0x04, e.g. {false, false} gives 0x04|0x10|0x01 = 0x15.
    const struct {
        bool whql, preinst;
        DWORD flags;
    } cases[] = {{true, true, 0x04}, {true, false, 0x05}, {false, true, 0x14}, {false, false, 0x15}};
    for (const auto& c : cases) {
        // Cleared each round so calls[1] is this round's Preinstall. With noupdate true the three
        // calls are SetLog, Preinstall, SetLog.
        m_fake.calls.clear();
        InstallDriverInf(Entry(L"C:\\d\\a.inf", c.whql, c.preinst, true, L""));
        ASSERT_EQ(3u, m_fake.calls.size());
        EXPECT_EQ(L"Preinstall", m_fake.calls[1].name);
        EXPECT_EQ(L"C:\\d\\a.inf", m_fake.calls[1].text);
        EXPECT_EQ(c.flags, m_fake.calls[1].dwFlags) << c.whql << c.preinst;
    }
}

TEST_F(DriverInstall, CallbackIsRegisteredAroundPreinstallAndUpdate) {
    // A zero first value is printed as "Event:1" with no code; a nonzero one is printed as
    // "Event:3" with the code appended.
    m_fake.events = {{0, L"Copied package"}, {2, L"No device"}};
    const DWORD result = InstallDriverInf(Entry(L"C:\\d\\a.inf", true, true, false, L"USB\\VID_1&PID_2"));
    EXPECT_EQ(0u, result);
    // The callback is set first, stays set across Preinstall and Update, and the closing SetLog
    // clears it.
    ASSERT_EQ(4u, m_fake.calls.size());
    EXPECT_EQ(L"SetLog", m_fake.calls[0].name);
    EXPECT_TRUE(m_fake.calls[0].bCallbackSet);
    EXPECT_EQ(L"Preinstall", m_fake.calls[1].name);
    EXPECT_TRUE(m_fake.calls[1].bCallbackSet);
    EXPECT_EQ(L"Update", m_fake.calls[2].name);
    // The Update text is the PIDVID and the INF path joined by '|'.
    EXPECT_EQ(L"USB\\VID_1&PID_2|C:\\d\\a.inf", m_fake.calls[2].text);
    EXPECT_EQ(1u, m_fake.calls[2].dwFlags); // INSTALLFLAG_FORCE
    EXPECT_TRUE(m_fake.calls[2].bCallbackSet);
    EXPECT_EQ(L"SetLog", m_fake.calls[3].name);
    EXPECT_FALSE(m_fake.calls[3].bCallbackSet);

    // Standard output has the entry echo and the "Please Wait" line, which the log lacks. The log
    // has the Start!/End! markers and an empty entry after the update report.
    EXPECT_EQ("stInstINF.csINF=C:\\d\\a.inf\r\n"
              "Please Wait...: preinstalling driver package.\r\n"
              "LOG Event:1, Copied package\r\n"
              "LOG Event:3, No device(0x00000002)\r\n"
              "UpdateDriverForPlugAndPlayDevices('USB\\VID_1&PID_2')=TRUE bUpdateNeedReboot'FALSE' "
              "SUCCESS(0x00000000)\r\n",
              m_out.Text());
    const std::vector<std::string> expected = {
        "InstallDriverInf(L) Start!",
        "LOG Event:1, Copied package",
        "LOG Event:3, No device(0x00000002)",
        "InstallDriverInf(L) UpdateDriverForPlugAndPlayDevices('USB\\VID_1&PID_2')=TRUE "
        "bUpdateNeedReboot'FALSE' "
        "SUCCESS(0x00000000)",
        "",
        "InstallDriverInf(L) End!",
    };
    EXPECT_EQ(expected, Log());
}

TEST_F(DriverInstall, NoUpdateWithoutPidVidOrWithNoUpdate) {
    const struct {
        bool noupdate;
        const wchar_t* pidvid;
    } cases[] = {{true, L"USB\\VID_1"}, {false, L""}, {true, L""}};
    for (const auto& c : cases) {
        m_fake.calls.clear();
        InstallDriverInf(Entry(L"C:\\d\\a.inf", true, true, c.noupdate, c.pidvid));
        for (const CALL& call : m_fake.calls)
            EXPECT_NE(L"Update", call.name);
        EXPECT_EQ(3u, m_fake.calls.size());
    }
    EXPECT_EQ(std::string::npos, m_out.Text().find("UpdateDriverForPlugAndPlayDevices"));
}

TEST_F(DriverInstall, UpdateResultNames) {
    const struct {
        BOOL ok;
        DWORD code;
        BOOL reboot;
        std::string shown;
    } cases[] = {
        {TRUE, 0, FALSE, "=TRUE bUpdateNeedReboot'FALSE' SUCCESS(0x00000000)"},
        {TRUE, 0xE000020B, FALSE, "=TRUE bUpdateNeedReboot'FALSE' SUCCESS(0xe000020b)"},
        {TRUE, 0, TRUE, "=TRUE bUpdateNeedReboot'TRUE' SUCCESS(0x00000000)"},
        {FALSE, 2, FALSE, "=FALSE bUpdateNeedReboot'FALSE' ERROR_FILE_NOT_FOUND(0x00000002)"},
        {FALSE, 259, FALSE, "=FALSE bUpdateNeedReboot'FALSE' ERROR_NO_MORE_ITEMS(0x00000103)"},
        {FALSE, 1004, FALSE, "=FALSE bUpdateNeedReboot'FALSE' ERROR_INVALID_FLAGS(0x000003ec)"},
        {FALSE, 0xE000020B, FALSE, "=FALSE bUpdateNeedReboot'FALSE' ERROR_NO_SUCH_DEVINST(0xe000020b)"},
        {FALSE, 0xE0000235, FALSE, "=FALSE bUpdateNeedReboot'FALSE' ERROR_IN_WOW64(0xe0000235)"},
        {FALSE, 5, FALSE, "=FALSE bUpdateNeedReboot'FALSE' " + Utf8(ErrorText(5)) + "(0x00000005)"},
    };
    for (const auto& c : cases) {
        m_fake.bUpdateOk = c.ok;
        m_fake.dwUpdateLastError = c.code;
        m_fake.bUpdateReboot = c.reboot;
        // A capture per round, so the search sees only this round's output.
        StdoutCapture out;
        InstallDriverInf(Entry(L"C:\\d\\a.inf", true, true, false, L"HW"));
        EXPECT_NE(std::string::npos,
                  out.Text().find("UpdateDriverForPlugAndPlayDevices('HW')" + c.shown + "\r\n"))
            << out.Text();
    }
    const std::vector<std::string> log = Log();
    const std::string last = "InstallDriverInf(L) UpdateDriverForPlugAndPlayDevices('HW')" + cases[8].shown;
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), last));
}

TEST_F(DriverInstall, FailedPreinstallIsStillFollowedByUpdateAndNextEntry) {
    // Each Preinstall returns 0xE0000247, which is printed as iResult=-536870329, the same bits
    // read as a signed 32-bit int.
    m_fake.dwPreinstallResult = 0xE0000247;
    // Entry a has noupdate false and a PIDVID, so Update still follows its failed Preinstall.
    // Entry b has noupdate true and gets no Update. InstallDriver still returns 0.
    g_arInstINF = {Entry(L"C:\\d\\a.inf", false, false, false, L"HW_A", 3),
                   Entry(L"C:\\d\\b.inf", true, true, true, L"HW_B")};
    EXPECT_EQ(0, InstallDriver());
    std::vector<std::wstring> names;
    for (const CALL& c : m_fake.calls)
        names.push_back(c.name + L":" + c.text);
    const std::vector<std::wstring> expected = {L"SetLog:set",
                                                L"Preinstall:C:\\d\\a.inf",
                                                L"Update:HW_A|C:\\d\\a.inf",
                                                L"SetLog:null",
                                                L"SetLog:set",
                                                L"Preinstall:C:\\d\\b.inf",
                                                L"SetLog:null"};
    EXPECT_EQ(expected, names);
    const std::string out = m_out.Text();
    const std::string ver = std::to_string(g_nOsVer);
    EXPECT_NE(std::string::npos, out.find("InstallDriverInf, nOsVer=" + ver +
                                          ", iResult=-536870329, csINF='C:\\d\\a.inf', iRequire=3\r\n"));
    EXPECT_NE(std::string::npos, out.find("InstallDriverInf, nOsVer=" + ver +
                                          ", iResult=-536870329, csINF='C:\\d\\b.inf', iRequire=0\r\n"));
    const std::vector<std::string> log = Log();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                   "InstallDriver(L) InstallDriverInf, nOsVer=" + ver +
                                       ", iResult=-536870329, csINF='C:\\d\\b.inf', iRequire=0"));
    EXPECT_EQ("InstallDriver(L) End!", log.back());
}

namespace {
// Zero makes FakeDelete succeed. Any other value is set as the last error and FALSE is returned.
DWORD g_deleteError = 0;
std::wstring g_deletedPath;
// Stands in for SHGetSpecialFolderPathW and always fails, so no Windows folder is known.
BOOL WINAPI NoFolder(HWND, LPWSTR, int, BOOL) {
    return FALSE;
}
BOOL WINAPI FakeDelete(LPCWSTR path) {
    g_deletedPath = path;
    SetLastError(g_deleteError);
    return g_deleteError == 0;
}
} // namespace

// A successful delete of the Windows folder's \Inf\INFCACHE.1 prints nothing and logs only the
// Start!/End! markers.
TEST_F(DriverInstall, InfCacheIsDeletedAndAFailureIsReported) {
    g_Platform.DeleteFileW = FakeDelete;
    g_arInstINF.clear();
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    const std::string cache = Utf8(std::wstring(windows) + L"\\Inf\\INFCACHE.1");

    g_deleteError = 0;
    InstallDriver();
    EXPECT_EQ(cache, Utf8(g_deletedPath));
    EXPECT_EQ("", m_out.Text());
    std::vector<std::string> expected = {"InstallDriver(L) Start!", "InstallDriver(L) End!"};
    EXPECT_EQ(expected, Log());

    // A failed delete is printed and logged. In the log it comes before that run's Start! line.
    g_deleteError = ERROR_ACCESS_DENIED;
    InstallDriver();
    const std::string text = Utf8(ErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ("DeleteFile('" + cache + "')=FALSE " + text + "(0x00000005)\r\n", m_out.Text());
    expected.push_back("InstallDriver(L) DeleteFile('" + cache + "')=FALSE " + text + "(0x00000005)");
    expected.push_back("InstallDriver(L) Start!");
    expected.push_back("InstallDriver(L) End!");
    EXPECT_EQ(expected, Log());

    // Without the Windows folder nothing is deleted, and that is reported the same way.
    g_Platform.SHGetSpecialFolderPathW = NoFolder;
    // Cleared so that an empty path afterwards shows DeleteFile was never called.
    g_deletedPath.clear();
    StdoutCapture out;
    InstallDriver();
    EXPECT_TRUE(g_deletedPath.empty());
    // With no folder the path is only "\Inf\INFCACHE.1", and the report carries
    // ERROR_PATH_NOT_FOUND although no delete was tried.
    EXPECT_EQ("DeleteFile('\\Inf\\INFCACHE.1')=FALSE " + Utf8(ErrorText(ERROR_PATH_NOT_FOUND)) +
                  "(0x00000003)\r\n",
              out.Text());
}

// Update() issues Update for every entry, ignoring noupdate and an empty PIDVID, with no
// Preinstall and no log callback.
TEST_F(DriverInstall, UpdateRebindsEveryEntryWithoutPreinstallOrCallback) {
    g_arInstINF = {Entry(L"C:\\d\\a.inf", false, false, true, L"HW_A"),
                   Entry(L"C:\\d\\b.inf", true, true, true, L"")};
    m_fake.bUpdateOk = FALSE;
    m_fake.dwUpdateLastError = ERROR_NO_SUCH_DEVINST;
    Update();
    ASSERT_EQ(2u, m_fake.calls.size());
    EXPECT_EQ(L"HW_A|C:\\d\\a.inf", m_fake.calls[0].text);
    // An empty PIDVID still gives '|' followed by the path.
    EXPECT_EQ(L"|C:\\d\\b.inf", m_fake.calls[1].text);
    EXPECT_FALSE(m_fake.calls[0].bCallbackSet);
    EXPECT_EQ("UpdateDriverForPlugAndPlayDevices('HW_A')=FALSE bUpdateNeedReboot'FALSE' "
              "ERROR_NO_SUCH_DEVINST(0xe000020b)\r\n"
              "UpdateDriverForPlugAndPlayDevices('')=FALSE bUpdateNeedReboot'FALSE' "
              "ERROR_NO_SUCH_DEVINST(0xe000020b)\r\n",
              m_out.Text());
    // A bare "Update(L)" header comes first, and each report is followed by an empty entry.
    const std::vector<std::string> expected = {
        "Update(L)",
        "Update(L) UpdateDriverForPlugAndPlayDevices('HW_A')=FALSE bUpdateNeedReboot'FALSE' "
        "ERROR_NO_SUCH_DEVINST(0xe000020b)",
        "",
        "Update(L) UpdateDriverForPlugAndPlayDevices('')=FALSE bUpdateNeedReboot'FALSE' "
        "ERROR_NO_SUCH_DEVINST(0xe000020b)",
        "",
    };
    EXPECT_EQ(expected, Log());
}
