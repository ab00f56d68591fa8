// What real Windows tells Halvoren and Wine does not: removals that need a restart to finish (fakes
// set the flags the platform documents), and a driver folder given relative to the current folder.
// The console is a recorder, so that colours show; devices are real root devices under Wine.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>
#include <string>
#include <vector>
#include "console_log.h"
#include "driver_remove.h"
#include "driver_test_support.h"
#include "install_ini.h"
#include "restart_notice.h"
#include "run_flow.h"
#include "test_devices.h"

using namespace testsupport;

namespace {

// Each recorded line has the form "<number>|<text>". Comparisons keep the number, and text checks
// cut it off at the first bar.
std::vector<std::wstring>& g_console = RecordedConsole();

// Records the console for its lifetime (inside a PlatformScope).
struct ConsoleRecorder {
    // Declared after PlatformScope in each case, so recording starts inside that scope.
    ConsoleRecorder() { RecordConsole(); }
};

// rfind starting at 0 can only match at position 0, so this is a prefix test.
bool StartsWith(const std::wstring& s, const std::wstring& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The install parameters after DIF_REMOVE, as a class installer leaves them for a device that is
// still in use: the device's (one answer per removal) and the set's (DeviceInfoData null; the answer
// after the removals so far), where the default handler may put the mark instead; or unreadable.
std::vector<DWORD> g_paramFlags;
// Indexed by the number of device queries made so far, not by the number of set queries.
std::vector<DWORD> g_setFlags;
// Count of device queries. It also decides which removal's slot the next set query reads.
size_t g_nParamCalls = 0;
size_t g_nSetCalls = 0;
DWORD g_dwParamError = 0;

// Replaces SetupDiGetDeviceInstallParamsW. A device query takes the next g_paramFlags slot and
// advances the count. A set query (pDevice null) reads the latest device slot, g_nParamCalls - 1;
// after two device calls it reads g_setFlags[1]. A set query before any device query wraps n to
// the largest size_t and reads 0, as does any slot past the table. With g_dwParamError set, each
// query fails with that error but is still counted.
BOOL WINAPI InstallParamsAfterRemoval(HDEVINFO, PSP_DEVINFO_DATA pDevice, PSP_DEVINSTALL_PARAMS_W pParams) {
    // The caller must set cbSize to the wide structure's size before asking.
    EXPECT_EQ(sizeof(SP_DEVINSTALL_PARAMS_W), pParams->cbSize);
    const size_t n = pDevice != nullptr ? g_nParamCalls++ : g_nParamCalls - 1;
    g_nSetCalls += pDevice == nullptr ? 1 : 0;
    if (g_dwParamError != 0) {
        SetLastError(g_dwParamError);
        return FALSE;
    }
    const std::vector<DWORD>& flags = pDevice != nullptr ? g_paramFlags : g_setFlags;
    pParams->Flags = n < flags.size() ? flags[n] : 0;
    return TRUE;
}

// A fresh tag per call keeps each case's hardware ids from matching another case's devices.
std::wstring Tag() {
    return Unique(L"HLVR");
}

} // namespace

// Two root devices share one vendor tag, and a lowercase "vid_" pattern on ROOT removes both. In
// "the set marked by the first", both set slots hold the mark but only the first removal expects a
// notice: the set's mark counts once, when it first appears. Unreadable parameters give no notice
// at all.
TEST(RestartNotice, ARemovalThatNeedsARestartGetsARedLineAfterItsOwn) {
    const struct {
        const char* name;
        std::vector<DWORD> flags;    // the device's, per removal, in the order of the removals
        std::vector<DWORD> setFlags; // the set's after each removal: once there, a mark stays
        std::vector<bool> notices;   // a notice after that removal
        DWORD dwError;
    } cases[] = {
        {"no removal needs one", {0, 0}, {0, 0}, {false, false}, 0},
        {"the second needs a reboot", {0, DI_NEEDREBOOT}, {0, 0}, {false, true}, 0},
        {"the first needs a restart", {DI_NEEDRESTART, 0}, {0, 0}, {true, false}, 0},
        {"both", {DI_NEEDREBOOT, DI_NEEDRESTART | DI_NEEDREBOOT}, {0, 0}, {true, true}, 0},
        {"the set marked by the first", {0, 0}, {DI_NEEDREBOOT, DI_NEEDREBOOT}, {true, false}, 0},
        {"the set marked by the second", {0, 0}, {0, DI_NEEDRESTART}, {false, true}, 0},
        {"the second device and the set",
         {0, DI_NEEDREBOOT},
         {DI_NEEDREBOOT, DI_NEEDREBOOT},
         {true, true},
         0},
        {"parameters unreadable",
         {DI_NEEDREBOOT, DI_NEEDREBOOT},
         {DI_NEEDREBOOT, DI_NEEDREBOOT},
         {false, false},
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformScope scope;
        ConsoleRecorder console;
        TestDevices devices;
        const std::wstring tag = Tag();
        devices.Add({L"HALVR\\VID_" + tag + L"&PID_0001"});
        devices.Add({L"HALVR\\VID_" + tag + L"&PID_0002"});
        g_paramFlags = c.flags;
        g_setFlags = c.setFlags;
        g_nParamCalls = 0;
        g_nSetCalls = 0;
        g_dwParamError = c.dwError;
        g_Platform.SetupDiGetDeviceInstallParamsW = InstallParamsAfterRemoval;
        // Clears the run-wide flag so RestartNeeded reflects only this case's removals.
        ResetRestartNeeded();

        // The ids are upper case and the pattern lower case, so removal matching ignores case.
        // Each line is later checked for the lowercase form.
        RemoveDriver({L"vid_" + tag, L"ROOT"});

        // Every removal line as before; a red notice right after each one that needed it.
        std::vector<std::wstring> expected;
        bool bAny = false;
        size_t nRemovals = 0;
        for (const std::wstring& line : g_console) {
            const std::wstring text = line.substr(line.find(L'|') + 1);
            // Skips notice lines and other output, so expected is rebuilt from removal lines
            // alone. A notice where the case wants none then breaks the final comparison.
            if (!StartsWith(text, L"Remove[") || text.find(L"needs a restart") != std::wstring::npos)
                continue;
            expected.push_back(line);
            if (c.notices.at(nRemovals)) {
                // A notice repeats the removal text up to and including the "]" of "]=". So
                // "Remove[x]=..." gives "Remove[x] needs a restart to finish", with the 12| code.
                expected.push_back(L"12|" + text.substr(0, text.find(L"]=") + 1) +
                                   L" needs a restart to finish");
                bAny = true;
            }
            ++nRemovals;
        }
        EXPECT_EQ(2u, nRemovals) << "both devices are removed";
        EXPECT_EQ(2u, g_nParamCalls) << "the device's asked once after each removal";
        EXPECT_LE(1u, g_nSetCalls) << "the set's asked too";
        // Comparing the whole recording also fixes the order: each notice sits directly after its
        // own removal line.
        EXPECT_EQ(expected, g_console);
        EXPECT_EQ(bAny, RestartNeeded());
        for (const std::wstring& line : g_console)
            EXPECT_NE(std::wstring::npos, line.find(Lower(L"vid_" + tag))) << "names the device";
    }
}

TEST(RestartNotice, APackageUninstallThatNeedsARestartNamesItsInf) {
    // The fake stack reports whether uninstalling the package needs a reboot. Only then does a
    // second line follow the UninstallDriverInf line, naming the path from g_arInstINF.
    for (const BOOL bReboot : {FALSE, TRUE}) {
        SCOPED_TRACE(bReboot ? "restart needed" : "no restart needed");
        PlatformScope scope;
        ConsoleRecorder console;
        FakeDriverStack fake;
        fake.bUninstallReboot = bReboot;
        g_arInstINF.clear();
        INST_INF e;
        e.csINF = L"C:\\d\\a.inf";
        g_arInstINF.push_back(e);
        ResetRestartNeeded();

        UninstallDriver();
        ASSERT_FALSE(g_console.empty());
        // The last one or two lines: the uninstall line, plus the notice when a restart was
        // reported.
        std::vector<std::wstring> tail(g_console.end() - (bReboot ? 2 : 1), g_console.end());
        EXPECT_TRUE(StartsWith(tail[0], L"12|UninstallDriverInf, nOsVer=")) << "the line as before";
        if (bReboot) {
            EXPECT_EQ(L"12|UninstallDriverInf, csINF='C:\\d\\a.inf' needs a restart to finish", tail[1]);
        }
        EXPECT_EQ(bReboot == TRUE, RestartNeeded());
    }
}

namespace {

// A driver folder with an Install.ini naming one INF for each list and one removal pattern.
class DriverFolder {
  public:
    // Creates a "Driver" subfolder and writes Install.ini into it. The file holds one INF, one
    // UPDATE entry for the same a.inf tied to hardwareId, and one PIDVID pattern on ROOT, with APP
    // taken from the AppFixture's name.
    explicit DriverFolder(const std::wstring& hardwareId) {
        CreateDirectoryW(Path().c_str(), nullptr);
        const std::string id = Utf8(hardwareId);
        WriteBytes(Path() + L"\\Install.ini", "[CONFIG]\r\nAPP=" + Utf8(m_app.Name()) +
                                                  "\r\n[INF_0]\r\nFILE=a.inf\r\n[UPDATE_0]\r\nFILE=a.inf\r\n"
                                                  "PIDVID=" +
                                                  id + "\r\n[PIDVID_0]\r\nPIDVID=" + id +
                                                  "\r\nENUM=ROOT\r\n");
    }
    std::wstring Parent() const { return m_dir.Path(); }
    std::wstring Path() const { return m_dir / L"Driver"; }

  private:
    TempDir m_dir;
    // Members are built in declaration order before the constructor body, so both the folder and
    // this name exist when Install.ini is written.
    AppFixture m_app{AppFixture::SaveLog::NoKey};
};

// The entry point gets program name, switch and folder. The strings live in locals because argv
// needs writable buffers, and argv ends with a null entry.
int RunHalvoren(const wchar_t* pszSwitch, const std::wstring& folder) {
    std::wstring program = L"Halvoren.exe", sw = pszSwitch, dir = folder;
    wchar_t* argv[] = {program.data(), sw.data(), dir.data(), nullptr};
    return HalvorenMain(3, argv);
}

// Console lines without the closing "Finished: " ones, so back() is the last message the run gave
// before finishing.
std::vector<std::wstring> Texts() {
    std::vector<std::wstring> texts;
    for (const std::wstring& line : g_console) {
        const std::wstring text = line.substr(line.find(L'|') + 1);
        if (!StartsWith(text, L"Finished: "))
            texts.push_back(line);
    }
    return texts;
}

} // namespace

// Each case runs the whole program against one real root device. When either the package uninstall
// or the device removal reports a restart, the end notice must appear exactly once, as the last
// line before "Finished: ". Both switches expect the device to be removed once.
TEST(RestartNotice, TheRunEndsWithOneLineWhenAnyStepNeedsARestart) {
    const struct {
        const char* name;
        const wchar_t* pszSwitch;
        BOOL bUninstallReboot;
        std::vector<DWORD> removalFlags;
        bool bNotice;
    } cases[] = {
        {"removal without", L"/Remove", FALSE, {0}, false},
        {"removal with", L"/Remove", FALSE, {DI_NEEDREBOOT}, true},
        {"package and removal without", L"/Uninstall", FALSE, {0}, false},
        {"package with", L"/Uninstall", TRUE, {0}, true},
        {"package and removal with", L"/Uninstall", TRUE, {DI_NEEDRESTART}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformScope scope;
        ConsoleRecorder console;
        FakeDriverStack fake;
        fake.bUninstallReboot = c.bUninstallReboot;
        TestDevices devices;
        const std::wstring id = L"HALVR\\VID_" + Tag() + L"&PID_0003";
        devices.Add({id});
        DriverFolder folder(id);
        g_paramFlags = c.removalFlags;
        g_setFlags.clear();
        g_nParamCalls = 0;
        g_dwParamError = 0;
        g_Platform.SetupDiGetDeviceInstallParamsW = InstallParamsAfterRemoval;

        // The exit code is 1 in each case, whether or not a restart is needed.
        EXPECT_EQ(1, RunHalvoren(c.pszSwitch, folder.Path()));
        EXPECT_EQ(1u, g_nParamCalls) << "the device was removed";
        const std::vector<std::wstring> texts = Texts();
        ASSERT_FALSE(texts.empty());
        const std::wstring notice = L"12|A restart of Windows is needed to finish.";
        EXPECT_EQ(c.bNotice, texts.back() == notice) << Utf8(texts.back());
        size_t nNotices = 0;
        for (const std::wstring& line : texts)
            nNotices += line == notice;
        EXPECT_EQ(c.bNotice ? 1u : 0u, nNotices) << "one line, at the end";
        EXPECT_TRUE(StartsWith(g_console.back(), L"11|Finished: ")) << "then the run ends as before";
    }
}

namespace {
// Replaces GetFullPathNameW: each call fails with access denied and returns 0 characters.
DWORD WINAPI NoFullPath(LPCWSTR, DWORD, LPWSTR, LPWSTR*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}
} // namespace

// The program runs from the folder's parent with the relative name "Driver". When GetFullPathNameW
// works, the first console line and the uninstall call both carry the full path. When it fails,
// the name is shown as given and the run still finishes.
TEST(DriverFolderPath, ARelativeFolderIsMadeFullBeforeItIsShownAndUsed) {
    const struct {
        const char* name;
        bool bFullPathFails;
    } cases[] = {{"made full", false}, {"can't be made full: kept as given", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformScope scope;
        ConsoleRecorder console;
        FakeDriverStack fake;
        DriverFolder folder(L"HALVR\\VID_" + Tag() + L"&PID_0004");
        if (c.bFullPathFails)
            g_Platform.GetFullPathNameW = NoFullPath;
        wchar_t szSaved[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, szSaved);
        ASSERT_TRUE(SetCurrentDirectoryW(folder.Parent().c_str()));
        const int nExit = RunHalvoren(L"/Uninstall", L"Driver");
        // Restored before any ASSERT below can end the test, so a failure doesn't leave later
        // tests in the driver folder's parent.
        SetCurrentDirectoryW(szSaved);

        EXPECT_EQ(1, nExit);
        const std::wstring shown = c.bFullPathFails ? L"Driver" : folder.Path();
        ASSERT_FALSE(g_console.empty());
        EXPECT_EQ(L"11|g_csDRVPath'" + shown + L"'", g_console.front());
        EXPECT_TRUE(StartsWith(g_console.back(), L"11|Finished: ")) << "the run goes on";
        if (!c.bFullPathFails) {
            const std::wstring inf = folder.Path() + L"\\a.inf";
            std::vector<std::wstring> uninstalled;
            // Only the fake's Uninstall calls are kept; exactly one is expected, for a.inf under
            // the full folder path.
            for (const CALL& call : fake.calls) {
                if (call.name == L"Uninstall")
                    uninstalled.push_back(call.text);
            }
            EXPECT_EQ(std::vector<std::wstring>{inf}, uninstalled) << "a full INF path in the call";
            bool bLine = false;
            for (const std::wstring& line : g_console)
                bLine = bLine || (StartsWith(line, L"12|UninstallDriverInf, ") &&
                                  line.find(L"csINF='" + inf + L"'") != std::wstring::npos);
            EXPECT_TRUE(bLine) << "and in the line";
        }
    }
}
