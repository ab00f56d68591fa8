// Senquill.exe run as a user would run it, against Wine's real service control manager: exit
// codes, the registration it leaves, and the service really running and stopping.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include "event_source_key.h"
#include "log_lines.h"
#include "service_harness.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace harness;

// Built once when the test binary loads, from the build's Unix path through WinPath. The
// registered binary path and the running image name are compared with this exact string, so all of
// them must be in the same Z: drive form.
const std::wstring kSenquill = WinPath(SENQUILL_EXE);

// What QueryConfig reads back. Every field keeps its zero or empty default when the manager, the
// service or a query fails, so only bExists separates a missing service from one whose values came
// back empty.
struct ServiceConfig {
    bool bExists = false;
    DWORD dwType = 0, dwStart = 0, dwErrorControl = 0;
    std::wstring csBinaryPath, csDisplayName, csAccount, csDescription;
};

// Opens the manager and the service with query rights only. It fills the fixed fields from
// QueryServiceConfigW and the description from QueryServiceConfig2W, using one stack buffer for
// both. Failures are silent and leave defaults, so a test sees them as mismatched fields rather
// than as errors.
ServiceConfig QueryConfig() {
    ServiceConfig config;
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (hManager == nullptr)
        return config;
    SC_HANDLE hService = OpenServiceW(hManager, kServiceName, SERVICE_QUERY_CONFIG);
    if (hService != nullptr) {
        config.bExists = true;
        // The returned strings point inside this buffer, so each is copied into a std::wstring
        // before the buffer is reused. alignas(8) lets the bytes be viewed as the pointer-holding
        // structures. Data larger than 8192 bytes makes the call fail and leaves those fields
        // empty.
        alignas(8) BYTE buffer[8192] = {};
        DWORD cbNeeded = 0;
        auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        if (QueryServiceConfigW(hService, pConfig, sizeof(buffer), &cbNeeded)) {
            config.dwType = pConfig->dwServiceType;
            config.dwStart = pConfig->dwStartType;
            config.dwErrorControl = pConfig->dwErrorControl;
            // Null string pointers become empty strings, since building a std::wstring from a null
            // pointer is undefined behaviour.
            config.csBinaryPath = pConfig->lpBinaryPathName ? pConfig->lpBinaryPathName : L"";
            config.csDisplayName = pConfig->lpDisplayName ? pConfig->lpDisplayName : L"";
            config.csAccount = pConfig->lpServiceStartName ? pConfig->lpServiceStartName : L"";
        }
        // Cleared between the two queries so that nothing left from the first result can be read
        // as part of the description structure.
        memset(buffer, 0, sizeof(buffer));
        if (QueryServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof(buffer), &cbNeeded)) {
            auto* pDescription = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
            config.csDescription = pDescription->lpDescription ? pDescription->lpDescription : L"";
        }
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return config;
}

// The service's event source as -install leaves it: the key, and its two values with their types.
class ServiceE2eTest : public ::testing::Test {
  protected:
    // Removing the service both before and after each test means every test starts with no
    // registration, whatever an earlier test or an aborted run left behind. RemoveService also
    // stops a running instance first.
    void SetUp() override { RemoveService(); }
    void TearDown() override { RemoveService(); }
};

TEST_F(ServiceE2eTest, InstallRegistersTheServiceOnceAndUninstallRemovesIt) {
    RunResult install = RunProgram(kSenquill, L"-install");
    EXPECT_EQ(0u, install.dwExitCode);
    // RunProgram captures stdout and stderr together, so this checks that both are empty.
    EXPECT_EQ("", install.output) << "the commands print nothing";

    ServiceConfig config = QueryConfig();
    ASSERT_TRUE(config.bExists);
    EXPECT_EQ(L"Senquill", config.csDisplayName);
    EXPECT_EQ(0x110u, config.dwType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config.dwStart);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config.dwErrorControl);
    // The registration is the quoted full path followed by -enable. This is the command line the
    // manager runs to start the service, and the service's own log shows it as its command.
    EXPECT_EQ(L"\"" + kSenquill + L"\" -enable", config.csBinaryPath);
    EXPECT_EQ(L"Provides the RIL services for 2G, 3G and 4G.", config.csDescription);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), QueryState().dwState) << "install does not start it";

    // The event source beside it: the program holds its own messages.
    const EVENT_SOURCE_KEY source = ReadEventSourceKey(L"Senquill");
    ASSERT_TRUE(source.bExists);
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), source.dwFileType);
    EXPECT_EQ(kSenquill, source.csFile);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), source.dwTypesType);
    // Both the value's registry type and its data are checked, because a value written with the
    // wrong type could still hold the same number.
    EXPECT_EQ(7u, source.dwTypes) << "errors, warnings and information";

    // A second install fails inside (the service exists) but still exits 0 and changes nothing.
    RunResult again = RunProgram(kSenquill, L"-install");
    EXPECT_EQ(0u, again.dwExitCode);
    ServiceConfig after = QueryConfig();
    // Compared field by field with the first reading, so a second install that rewrote any part of
    // the registration would show up here.
    EXPECT_EQ(config.csBinaryPath, after.csBinaryPath);
    EXPECT_EQ(config.dwType, after.dwType);
    EXPECT_EQ(config.dwStart, after.dwStart);
    EXPECT_EQ(config.csDescription, after.csDescription);

    RunResult uninstall = RunProgram(kSenquill, L"-uninstall");
    EXPECT_EQ(0u, uninstall.dwExitCode);
    EXPECT_FALSE(QueryConfig().bExists);
    // The event source key is removed together with the service by the same command.
    EXPECT_FALSE(ReadEventSourceKey(L"Senquill").bExists);

    // Nothing left to remove: still exit 0.
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-uninstall").dwExitCode);
}

// The cases run in order against one registration. The first four must each exit with 0xFFFFFFFF
// (-1 as a DWORD), print nothing and register nothing, so the switch match is exact. "-Install"
// fails on letter case, a bare "install" fails, and "-enable-install" is not split into two
// switches. Only the last case, "/install", registers, which is why bInstalled stays false until
// then.
TEST_F(ServiceE2eTest, SlashSwitchWorksAndWrongSwitchesExitMinusOne) {
    const struct {
        const wchar_t* pszArgs;
        DWORD dwExit;
        bool bInstalled;
    } cases[] = {
        {L"-Install", 0xFFFFFFFF, false},        {L"install", 0xFFFFFFFF, false}, {L"", 0xFFFFFFFF, false},
        {L"-enable-install", 0xFFFFFFFF, false}, {L"/install", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments \"" << c.pszArgs << "\"");
        RunResult result = RunProgram(kSenquill, c.pszArgs);
        EXPECT_EQ(c.dwExit, result.dwExitCode);
        EXPECT_EQ("", result.output);
        EXPECT_EQ(c.bInstalled, QueryConfig().bExists);
    }
    // Even after an install through the slash form, the registered command uses the dash form
    // -enable.
    EXPECT_EQ(L"\"" + kSenquill + L"\" -enable", QueryConfig().csBinaryPath);
}

TEST_F(ServiceE2eTest, BeginRunsTheProgramAsTheServiceAndEndStopsIt) {
    ASSERT_EQ(0u, RunProgram(kSenquill, L"-install").dwExitCode);

    // Timing runs from just before -begin to the first poll that sees RUNNING. It therefore
    // includes the start-up of the -begin process and has the 10 ms granularity of WaitForState.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-begin").dwExitCode);
    // WaitForState returns the elapsed milliseconds, or -1 after its time-out.
    long msRunning = WaitForState(SERVICE_RUNNING);
    ASSERT_GE(msRunning, 0) << "the service never reported SERVICE_RUNNING";
    long msBeginToRunning = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());

    ServiceState state = QueryState();
    EXPECT_EQ(0x47u, state.dwControlsAccepted);
    ASSERT_NE(0u, state.dwProcessId);
    // SYNCHRONIZE allows the later waits, and limited query rights allow the image name and exit
    // code. Holding this handle keeps the process object alive, so the exit code can still be read
    // after the process has ended.
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, state.dwProcessId);
    ASSERT_NE(nullptr, hProcess);
    wchar_t szImage[MAX_PATH] = {};
    DWORD cchImage = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(hProcess, 0, szImage, &cchImage));
    // Compared without regard to letter case, as Windows file names are case-insensitive.
    EXPECT_EQ(0, _wcsicmp(kSenquill.c_str(), szImage)) << "running image";

    // Still running a while later: nothing ends it but a stop.
    Sleep(1500);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryState().dwState);
    // A zero time-out only probes: WAIT_TIMEOUT means the process object is not yet signalled, so
    // the process is still alive.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hProcess, 0));

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-end").dwExitCode);
    ASSERT_GE(WaitForState(SERVICE_STOPPED), 0);
    long msEndToStopped = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // SERVICE_STOPPED is what the service reports to the manager; the process may end a little
    // later. The handle is therefore waited on separately, for up to 10 s.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 10000)) << "the service process ends";
    // Starts as a nonzero value, so if GetExitCodeProcess fails the expectation of 0 fails with
    // it.
    DWORD dwExit = 0xDEADBEEF;
    GetExitCodeProcess(hProcess, &dwExit);
    EXPECT_EQ(0u, dwExit);
    CloseHandle(hProcess);
    // Informational only: printed beside the test output and never asserted.
    printf("timing: -begin to SERVICE_RUNNING %ld ms, -end to SERVICE_STOPPED %ld ms\n", msBeginToRunning,
           msEndToStopped);

    // A stop of a stopped service only fails inside.
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-end").dwExitCode);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), QueryState().dwState);
}

// Deleting a running service only marks it for deletion, and the manager removes the registration
// once the service stops. After -end, the loop polls up to 1000 times, 10 ms apart (about 10 s
// plus the query time), until the service can no longer be opened.
TEST_F(ServiceE2eTest, UninstallWhileRunningTakesEffectAtStop) {
    ASSERT_EQ(0u, RunProgram(kSenquill, L"-install").dwExitCode);
    ASSERT_EQ(0u, RunProgram(kSenquill, L"-begin").dwExitCode);
    ASSERT_GE(WaitForState(SERVICE_RUNNING), 0);

    EXPECT_EQ(0u, RunProgram(kSenquill, L"-uninstall").dwExitCode);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryState().dwState) << "the service keeps running";

    EXPECT_EQ(0u, RunProgram(kSenquill, L"-end").dwExitCode);
    bool bGone = false;
    for (int i = 0; i < 1000 && !bGone; ++i) {
        bGone = !QueryConfig().bExists;
        Sleep(10);
    }
    EXPECT_TRUE(bGone) << "removed once stopped";
}

TEST_F(ServiceE2eTest, InstallFromAFolderWithBlanksRegistersTheQuotedPath) {
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    // The folder name contains blanks, so an unquoted binary path would be split at the first
    // blank. CreateDirectoryW failing because the folder already exists is ignored, and CopyFileW
    // with FALSE overwrites an older copy.
    std::wstring folder = std::wstring(szTemp) + L"Kolvar Modem Files";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring copy = folder + L"\\Senquill.exe";
    ASSERT_TRUE(CopyFileW(kSenquill.c_str(), copy.c_str(), FALSE));

    EXPECT_EQ(0u, RunProgram(copy, L"-install").dwExitCode);
    EXPECT_EQ(L"\"" + copy + L"\" -enable", QueryConfig().csBinaryPath);

    // The quoted registration really starts the program in that folder.
    EXPECT_EQ(0u, RunProgram(copy, L"-begin").dwExitCode);
    EXPECT_GE(WaitForState(SERVICE_RUNNING), 0);
    EXPECT_EQ(0u, RunProgram(copy, L"-end").dwExitCode);
    EXPECT_GE(WaitForState(SERVICE_STOPPED), 0);
    EXPECT_EQ(0u, RunProgram(copy, L"-uninstall").dwExitCode);
    EXPECT_FALSE(QueryConfig().bExists);

    // The ending service process can still hold the image briefly, so deletion is retried up to
    // 100 times, 20 ms apart. Removing the folder afterwards is best effort.
    for (int i = 0; i < 100 && !DeleteFileW(copy.c_str()); ++i)
        Sleep(20);
    RemoveDirectoryW(folder.c_str());
}

// Windows looks for a DLL that is not one of its KnownDLLs in the program's own folder first, for the
// static imports before any code of the program runs. DLLs planted beside Senquill.exe under the names
// of the libraries it uses that are not KnownDLLs are never loaded by its commands, also when Wine is
// asked (WINEDLLOVERRIDES=<name>=n,b) to prefer a file over its own DLL, as Windows does; each
// stand-in leaves "<name>.dll.loaded" when it is loaded.
TEST_F(ServiceE2eTest, NoDllPlantedBesideTheProgramIsLoaded) {
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    // The current process id is part of the folder name, so separate test runs do not share the
    // planted files.
    const std::wstring folder =
        std::wstring(szTemp) + L"SenquillPlanted" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\Senquill.exe";
    ASSERT_TRUE(CopyFileW(kSenquill.c_str(), copy.c_str(), FALSE));
    // crypt32: the system's crypto provider imports it when the stack protector is set up, before
    // wmain.
    const wchar_t* const names[] = {L"wtsapi32", L"userenv", L"cfgmgr32", L"crypt32"};
    // Joins the four names with commas, and later gets "=n,b" appended. A saved value "x=b"
    // becomes "x=b;wtsapi32,userenv,cfgmgr32,crypt32=n,b": one entry asking Wine to prefer the
    // native file for all four.
    std::wstring overrides;
    for (const wchar_t* name : names) {
        // PLANTED_DIR is a Unix path given by the build. Each wide character of the name is
        // narrowed to char, which holds for these ASCII names.
        const std::string source =
            std::string(PLANTED_DIR "/") + std::string(name, name + wcslen(name)) + ".dll";
        ASSERT_TRUE(
            CopyFileW(WinPath(source.c_str()).c_str(), (folder + L"\\" + name + L".dll").c_str(), FALSE));
        overrides += (overrides.empty() ? L"" : L",") + std::wstring(name);
    }
    // The stand-in leaves its mark when loaded: shown once, by loading a copy of one by its path.
    const std::wstring probe = folder + L"\\probe.dll";
    ASSERT_TRUE(CopyFileW((folder + L"\\userenv.dll").c_str(), probe.c_str(), FALSE));
    HMODULE hProbe = LoadLibraryW(probe.c_str());
    ASSERT_NE(nullptr, hProbe);
    FreeLibrary(hProbe);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((probe + L".loaded").c_str())) << "no mark";

    wchar_t szSaved[2048] = {};
    // GetEnvironmentVariableW returns 0 when the variable is unset, and the needed size when it
    // does not fit. Only a value that fit in the 2048 characters is kept.
    const DWORD nSaved = GetEnvironmentVariableW(L"WINEDLLOVERRIDES", szSaved, 2048);
    const std::wstring saved = nSaved > 0 && nSaved < 2048 ? szSaved : L"";
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES",
                            ((saved.empty() ? L"" : saved + L";") + overrides + L"=n,b").c_str());
    // RunProgram passes no environment block, so each child inherits this process's environment,
    // including the override just set.
    const RunResult installed = RunProgram(copy, L"-install");
    // A rejected switch is run as well, so the early-exit path is checked to load nothing either.
    const RunResult wrong = RunProgram(copy, L"-nothing");
    const RunResult removed = RunProgram(copy, L"-uninstall");
    // Put back right after the three runs. With no kept value, passing null removes the variable,
    // so later tests run without the override.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nSaved > 0 && nSaved < 2048 ? saved.c_str() : nullptr);

    EXPECT_EQ(0u, installed.dwExitCode);
    EXPECT_EQ(0xFFFFFFFFu, wrong.dwExitCode);
    EXPECT_EQ(0u, removed.dwExitCode);
    for (const wchar_t* name : names) {
        const std::wstring mark = folder + L"\\" + name + L".dll.loaded";
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(mark.c_str()))
            << "the " << std::string(name, name + wcslen(name)) << ".dll beside the program was loaded";
    }
    // Deletes every file the test may have created; failures are ignored because most marks are
    // expected to be absent.
    for (const wchar_t* name :
         {L"Senquill.exe", L"wtsapi32.dll", L"userenv.dll", L"cfgmgr32.dll", L"probe.dll",
          L"probe.dll.loaded", L"wtsapi32.dll.loaded", L"userenv.dll.loaded", L"cfgmgr32.dll.loaded",
          L"crypt32.dll", L"crypt32.dll.loaded"})
        DeleteFileW((folder + L"\\" + name).c_str());
    RemoveDirectoryW(folder.c_str());
}

// --- The field log, switched on and off as a support engineer does -----------------------------

const std::wstring kLogPath = LogPath();

// Takes away the log folder and whatever a test put in its place.
void RemoveLogFolder() {
    const std::wstring folder = LogFolder();
    // In the unusable-log cases each of these names may be a folder instead of a file, so a failed
    // file delete is followed by a folder removal. The log folder itself may likewise have been
    // replaced by a file.
    for (const wchar_t* pszName : {L"\\Senquill.log", L"\\Senquill.old.log"}) {
        std::wstring path = folder + pszName;
        if (!DeleteFileW(path.c_str()))
            RemoveDirectoryW(path.c_str());
    }
    if (!RemoveDirectoryW(folder.c_str()))
        DeleteFileW(folder.c_str());
}

// Formats the local time in the same fixed, zero-padded layout as the log stamps, so comparing
// strings orders them by time. For example, 9 ms becomes "009" and sorts before "010". The result
// is 25 characters, which fits the 32-byte buffer.
std::string StampNow() {
    SYSTEMTIME st = {};
    GetLocalTime(&st);
    char sz[32];
    snprintf(sz, sizeof(sz), "[%04u/%02u/%02u %02u:%02u:%02u %03u]", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds);
    return sz;
}

// Polls the log until the process has written the message; false after the time-out.
bool WaitForLine(DWORD dwProcessId, const std::wstring& message, DWORD dwTimeoutMs = 30000) {
    // Re-reads and re-parses the whole file every 20 ms. The deadline is checked after each scan,
    // so a line written just before the time-out still counts. A line matches only when both the
    // process id and the full message are equal.
    for (ULONGLONG ullGiveUp = GetTickCount64() + dwTimeoutMs;; Sleep(20)) {
        for (const LogLine& l : ParseLogFile(ReadWholeFile(kLogPath))) {
            if (l.dwProcessId == dwProcessId && l.message == message)
                return true;
        }
        if (GetTickCount64() >= ullGiveUp)
            return false;
    }
}

// The log switch is cleared and the log folder removed both before and after each test, on top of
// the base fixture's service removal. Every test therefore starts with logging off and no old
// file.
class ServiceLogE2eTest : public ServiceE2eTest {
  protected:
    void SetUp() override {
        ServiceE2eTest::SetUp();
        SetSaveLog(nullptr);
        RemoveLogFolder();
    }
    void TearDown() override {
        ServiceE2eTest::TearDown();
        SetSaveLog(nullptr);
        RemoveLogFolder();
    }

    // Install, start, check it runs and answers, stop, uninstall: the service's whole life. With
    // bLogged, the log is on and usable, and the stop waits for the init thread's last line (its
    // first detection, with no CD-ROM in this prefix). Without it there is no line to wait for, and
    // none is needed: the log is switched on or off once, before the first message, and the process
    // joins its init thread before it ends, which is waited for. Returns the service's process id.
    DWORD RunServiceLife(bool bLogged) {
        // Uses EXPECT_* throughout, because ASSERT_* cannot be used in a function that returns a
        // value. A failed step is recorded and the life continues through to uninstall, leaving no
        // running service behind.
        EXPECT_EQ(0u, RunProgram(kSenquill, L"-install").dwExitCode);
        EXPECT_EQ(0u, RunProgram(kSenquill, L"-begin").dwExitCode);
        EXPECT_GE(WaitForState(SERVICE_RUNNING), 0) << "never reported SERVICE_RUNNING";
        ServiceState state = QueryState();
        EXPECT_EQ(0x47u, state.dwControlsAccepted);
        // Opened while the service runs, so that its end and exit code can be checked later. A
        // null handle only skips those checks.
        HANDLE hProcess =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, state.dwProcessId);
        EXPECT_NE(nullptr, hProcess);
        if (bLogged) {
            EXPECT_TRUE(WaitForLine(state.dwProcessId, L"ACTION: Get the device info."))
                << "the init thread never finished its first detection";
        }
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryState().dwState);
        EXPECT_EQ(0u, RunProgram(kSenquill, L"-end").dwExitCode);
        EXPECT_GE(WaitForState(SERVICE_STOPPED), 0) << "never reported SERVICE_STOPPED";
        if (hProcess != nullptr) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 10000)) << "the service process ends";
            DWORD dwExit = 0xDEADBEEF;
            GetExitCodeProcess(hProcess, &dwExit);
            EXPECT_EQ(0u, dwExit);
            CloseHandle(hProcess);
        }
        EXPECT_EQ(0u, RunProgram(kSenquill, L"-uninstall").dwExitCode);
        EXPECT_FALSE(QueryConfig().bExists);
        // The id was read while the service was running; it is 0 if that query failed.
        return state.dwProcessId;
    }
};

TEST_F(ServiceLogE2eTest, OffLeavesNoFolderAndNoFile) {
    const DWORD dwZero = 0;
    // Both an absent SaveLog value and a value of 0 count as off. Each case runs a full service
    // life, and neither may create the log folder.
    for (const DWORD* pdwValue : {static_cast<const DWORD*>(nullptr), &dwZero}) {
        SCOPED_TRACE(pdwValue == nullptr ? "SaveLog absent" : "SaveLog 0");
        SetSaveLog(pdwValue);
        RunServiceLife(false);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(LogFolder().c_str()));
    }
}

// The lines of one process, in the order written.
std::vector<std::wstring> MessagesOf(const std::vector<LogLine>& lines, DWORD dwProcessId) {
    std::vector<std::wstring> messages;
    for (const LogLine& l : lines) {
        if (l.dwProcessId == dwProcessId)
            messages.push_back(l.message);
    }
    return messages;
}

// The stamps taken before and after the run bracket every line: each line's stamp must fall
// between them, compared as strings in StampNow's layout.
TEST_F(ServiceLogE2eTest, OnTheCommandsAndTheRunningServiceWriteStampedLinesWithTheirOwnIds) {
    const DWORD dwOne = 1;
    SetSaveLog(&dwOne);
    std::string before = StampNow();
    DWORD dwService = RunServiceLife(true);
    std::string after = StampNow();

    bool bBom = false;
    std::vector<LogLine> lines = ParseLogFile(ReadWholeFile(kLogPath), &bBom);
    EXPECT_TRUE(bBom);
    ASSERT_FALSE(lines.empty());
    // Each command runs to its end before the next starts. So ids appear in the order -install,
    // -begin, service, -end, -uninstall, with the service second to last among the first three
    // since it starts during -begin.
    std::vector<DWORD> processes; // in order of their first line
    std::set<DWORD> serviceThreads;
    for (const LogLine& l : lines) {
        EXPECT_TRUE(l.bWellFormed) << l.raw;
        EXPECT_LE(before, l.stamp);
        EXPECT_GE(after, l.stamp);
        if (std::find(processes.begin(), processes.end(), l.dwProcessId) == processes.end())
            processes.push_back(l.dwProcessId);
        if (l.dwProcessId == dwService)
            serviceThreads.insert(l.dwThreadId);
    }
    // -install, -begin, the service, -end, -uninstall.
    ASSERT_EQ(5u, processes.size());
    EXPECT_EQ(dwService, processes[2]);
    const std::wstring kOpenManager = L"ACTION: Open the service control manager.";
    const std::wstring kOpenService = L"ACTION: Open the service.";
    // Each command's lines are compared as the whole, exact sequence; an extra or missing line
    // fails the check.
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-install)", kOpenManager,
                                         L"ACTION: Create the service.",
                                         L"ACTION: Add the description of the service."}),
              MessagesOf(lines, processes[0]));
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-begin)", kOpenManager, kOpenService,
                                         L"ACTION: Start the service."}),
              MessagesOf(lines, processes[1]));
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-end)", kOpenManager, kOpenService,
                                         L"ACTION: Stop the service."}),
              MessagesOf(lines, processes[3]));
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-uninstall)", kOpenManager,
                                         kOpenService, L"ACTION: Delete the service."}),
              MessagesOf(lines, processes[4]));

    // The service: its main thread, the service main thread and the init thread all wrote.
    std::vector<std::wstring> service = MessagesOf(lines, dwService);
    const wchar_t* expectedInOrder[] = {
        L"ACTION: Execute the command(-enable)",
        L"ACTION: Start the control dispather of the service.",
        L"ACTION: Register the control handler of the service.",
        L"ACTION: Run the service.",
        L"ACTION: Register the notifications.",
        L"ACTION: Detect the kolvar CDROM.",
        L"ACTION: Get the classed devices.",
        L"ACTION: Get the device info.",
        L"ACTION: Terminate the genie.",
    };
    auto at = service.begin();
    // Checked as an ordered subsequence: each search starts at the previous match, so order is
    // enforced while other lines may sit in between. A miss leaves the position unchanged, so the
    // remaining lines are still checked.
    for (const wchar_t* pszLine : expectedInOrder) {
        auto found = std::find(at, service.end(), pszLine);
        EXPECT_NE(service.end(), found)
            << "missing or out of order: " << testing::PrintToString(std::wstring(pszLine));
        if (found != service.end())
            at = found;
    }
    for (const std::wstring& message : service)
        EXPECT_NE(0u, message.rfind(L"ERROR: ", 0)) << testing::PrintToString(message);
    // At least three distinct thread ids must have written, one for each thread named above.
    EXPECT_GE(serviceThreads.size(), 3u);

    // Switched off again: the next run adds nothing.
    SetSaveLog(nullptr);
    // The file's byte size before and after the two commands shows whether anything was appended.
    size_t cbBefore = ReadWholeFile(kLogPath).size();
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-install").dwExitCode);
    EXPECT_EQ(0u, RunProgram(kSenquill, L"-uninstall").dwExitCode);
    EXPECT_EQ(cbBefore, ReadWholeFile(kLogPath).size());
}

TEST_F(ServiceLogE2eTest, AnUnusableLogLeavesTheServiceRunningAndReportingAsBefore) {
    const DWORD dwOne = 1;
    // Captured by reference, so the handle opened in one case's arrange step reaches its check
    // step. The check closes it before RemoveLogFolder runs, which it must, since a file opened
    // without sharing cannot be deleted.
    HANDLE hHeld = INVALID_HANDLE_VALUE;
    const struct {
        const char* pszName;
        std::function<void()> arrange;
        std::function<void()> check;
    } cases[] = {
        {"a file where the folder should be",
         [&] {
             // CREATE_NEW fails if the path exists; SetUp has removed it, so a failure here means
             // the obstacle was not placed.
             HANDLE h = CreateFileW(LogFolder().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
             ASSERT_NE(INVALID_HANDLE_VALUE, h);
             CloseHandle(h);
         },
         [&] {
             DWORD dwAttributes = GetFileAttributesW(LogFolder().c_str());
             EXPECT_NE(INVALID_FILE_ATTRIBUTES, dwAttributes);
             EXPECT_FALSE(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
             // The obstacle file stays empty: the program wrote nothing into it.
             EXPECT_EQ("", ReadWholeFile(LogFolder()));
         }},
        {"a folder where the file should be",
         [&] {
             CreateDirectoryW(LogFolder().c_str(), nullptr);
             ASSERT_TRUE(CreateDirectoryW(kLogPath.c_str(), nullptr));
         },
         [&] { EXPECT_TRUE(GetFileAttributesW(kLogPath.c_str()) & FILE_ATTRIBUTE_DIRECTORY); }},
        {"the file held by another program without sharing",
         [&] {
             CreateDirectoryW(LogFolder().c_str(), nullptr);
             // A share mode of 0 makes every other open of the log file fail while hHeld stays
             // open.
             hHeld = CreateFileW(kLogPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                 nullptr);
             ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
         },
         [&] {
             LARGE_INTEGER liSize = {};
             EXPECT_TRUE(GetFileSizeEx(hHeld, &liSize));
             // A size of 0 shows that nothing was appended to the held file through any other
             // handle.
             EXPECT_EQ(0, liSize.QuadPart);
             CloseHandle(hHeld);
         }},
    };
    SetSaveLog(&dwOne);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.arrange();
        RunServiceLife(false);
        c.check();
        RemoveLogFolder();
    }
}

// Processes of the system that run the given image (by file name, letter case ignored).
int CountProcesses(const wchar_t* pszImage) {
    // Returns -1 when the snapshot fails, so tests expecting 0 or 1 fail rather than pass.
    // szExeFile holds only the file name, compared here without regard to case.
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return -1;
    int n = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL b = Process32FirstW(hSnapshot, &entry); b; b = Process32NextW(hSnapshot, &entry))
        n += _wcsicmp(entry.szExeFile, pszImage) == 0;
    CloseHandle(hSnapshot);
    return n;
}

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

TEST_F(ServiceE2eTest, LongRunHundredBeginEndCyclesAllReachRunningAndStopped) {
    ASSERT_EQ(0u, RunProgram(kSenquill, L"-install").dwExitCode);
    // No instance may be running at the start; otherwise the per-cycle count of 1 would be wrong.
    ASSERT_EQ(0, CountProcesses(L"Senquill.exe"));
    long msSlowestBegin = 0, msSlowestEnd = 0, msTotalBegin = 0, msTotalEnd = 0;
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i + 1);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(0u, RunProgram(kSenquill, L"-begin").dwExitCode);
        ASSERT_GE(WaitForState(SERVICE_RUNNING), 0) << "never reached SERVICE_RUNNING";
        long msBegin = MsSince(start);
        DWORD dwProcessId = QueryState().dwProcessId;
        ASSERT_NE(0u, dwProcessId);
        HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, dwProcessId);
        ASSERT_NE(nullptr, hProcess);
        EXPECT_EQ(1, CountProcesses(L"Senquill.exe")) << "one service process, and the count sees it";

        start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, RunProgram(kSenquill, L"-end").dwExitCode);
        EXPECT_GE(WaitForState(SERVICE_STOPPED), 0) << "never reached SERVICE_STOPPED";
        long msEnd = MsSince(start);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 10000)) << "the service process stays";
        CloseHandle(hProcess);
        // Stops at the first cycle with any failure, so the first failure is not buried under the
        // output of later cycles.
        ASSERT_FALSE(HasFailure());

        msSlowestBegin = std::max(msSlowestBegin, msBegin);
        msSlowestEnd = std::max(msSlowestEnd, msEnd);
        msTotalBegin += msBegin;
        msTotalEnd += msEnd;
    }
    EXPECT_EQ(0, CountProcesses(L"Senquill.exe")) << "nothing is left running";
    // Means use integer division and truncate; for example, a total of 1234 ms over 100 cycles
    // prints 12.
    printf("%d cycles: -begin to SERVICE_RUNNING slowest %ld ms (mean %ld ms), -end to SERVICE_STOPPED "
           "slowest %ld ms (mean %ld ms)\n",
           kCycles, msSlowestBegin, msTotalBegin / kCycles, msSlowestEnd, msTotalEnd / kCycles);
}

} // namespace
