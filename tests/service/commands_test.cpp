// Program entry, switch matching, service globals and the four control-manager commands, with the
// control manager replaced so that every step can be made to fail.
#include "service_test_support.h"

#include "service_commands.h"

#include <string>
#include <vector>

namespace {

// --- A scripted service control manager --------------------------------------------------------

const SC_HANDLE kManager = reinterpret_cast<SC_HANDLE>(0x1001);
const SC_HANDLE kService = reinterpret_cast<SC_HANDLE>(0x2002);

struct FakeScm {
    DWORD dwFailManager = 0; // non-zero: that step fails with this error code
    // Shared by OpenService and CreateService, so one value fails whichever of the two the command
    // calls.
    DWORD dwFailService = 0;
    // Shared by StartService, ControlService and DeleteService through Operation, since each
    // command calls only one of them.
    DWORD dwFailOperation = 0;
    // Returned as is by ChangeServiceConfig2; when FALSE the fake also sets an error code, which
    // lets a test show that InstallService ignores the result.
    BOOL bDescriptionResult = TRUE;
    std::vector<std::wstring> calls; // in order, with the arguments that matter
    // Handles in the order they were closed; the tables expect the service handle before the
    // manager handle, and nothing when the manager never opened.
    std::vector<SC_HANDLE> closed;
    // Overwritten on each open, so after several commands in one test it holds the rights asked
    // for by the latest command only.
    DWORD dwManagerAccess = 0;
    DWORD dwServiceAccess = 0;
    // Filled by whichever of OpenService or CreateService ran last.
    std::wstring csServiceName;
    // CreateServiceW arguments
    std::wstring csDisplayName, csBinaryPath;
    DWORD dwCreateAccess = 0, dwType = 0, dwStart = 0, dwErrorControl = 0;
    // True only when group, tag, dependencies, account and password were all null.
    bool bNullOptionals = false;
    DWORD dwDescriptionLevel = 0;
    std::wstring csDescription;
    // Stays 0 unless ControlService was called.
    DWORD dwControl = 0;
} g_Scm;

// Checks that the local machine's default database is asked for, records the rights, then either
// fails with the scripted code or hands out kManager.
SC_HANDLE WINAPI FakeOpenSCManager(LPCWSTR pszMachine, LPCWSTR pszDatabase, DWORD dwAccess) {
    g_Scm.calls.push_back(L"OpenSCManager");
    EXPECT_EQ(nullptr, pszMachine);
    EXPECT_EQ(nullptr, pszDatabase);
    g_Scm.dwManagerAccess = dwAccess;
    if (g_Scm.dwFailManager) {
        SetLastError(g_Scm.dwFailManager);
        return nullptr;
    }
    return kManager;
}

// Accepts only kManager, so a command that passes any other handle fails the test; the name and
// rights are recorded before the scripted failure is applied.
SC_HANDLE WINAPI FakeOpenService(SC_HANDLE hManager, LPCWSTR pszName, DWORD dwAccess) {
    g_Scm.calls.push_back(L"OpenService");
    EXPECT_EQ(kManager, hManager);
    g_Scm.csServiceName = pszName;
    g_Scm.dwServiceAccess = dwAccess;
    if (g_Scm.dwFailService) {
        SetLastError(g_Scm.dwFailService);
        return nullptr;
    }
    return kService;
}

// Records every argument the install test checks, then fails with dwFailService or returns
// kService.
SC_HANDLE WINAPI FakeCreateService(SC_HANDLE hManager, LPCWSTR pszName, LPCWSTR pszDisplay, DWORD dwAccess,
                                   DWORD dwType, DWORD dwStart, DWORD dwErrorControl, LPCWSTR pszBinary,
                                   LPCWSTR pszGroup, LPDWORD pdwTag, LPCWSTR pszDependencies,
                                   LPCWSTR pszAccount, LPCWSTR pszPassword) {
    g_Scm.calls.push_back(L"CreateService");
    EXPECT_EQ(kManager, hManager);
    g_Scm.csServiceName = pszName;
    g_Scm.csDisplayName = pszDisplay;
    g_Scm.dwCreateAccess = dwAccess;
    g_Scm.dwType = dwType;
    g_Scm.dwStart = dwStart;
    g_Scm.dwErrorControl = dwErrorControl;
    g_Scm.csBinaryPath = pszBinary;
    g_Scm.bNullOptionals = !pszGroup && !pdwTag && !pszDependencies && !pszAccount && !pszPassword;
    if (g_Scm.dwFailService) {
        SetLastError(g_Scm.dwFailService);
        return nullptr;
    }
    return kService;
}

// Reads lpDescription through the pointer whatever the level, so the caller must pass a
// SERVICE_DESCRIPTIONW; the level is recorded separately for the test to check.
BOOL WINAPI FakeChangeServiceConfig2(SC_HANDLE hService, DWORD dwLevel, LPVOID pInfo) {
    g_Scm.calls.push_back(L"ChangeServiceConfig2");
    EXPECT_EQ(kService, hService);
    g_Scm.dwDescriptionLevel = dwLevel;
    g_Scm.csDescription = static_cast<SERVICE_DESCRIPTIONW*>(pInfo)->lpDescription;
    if (!g_Scm.bDescriptionResult)
        SetLastError(ERROR_ACCESS_DENIED);
    return g_Scm.bDescriptionResult;
}

// Common tail of the three service operations: logs the call under the given name, insists on
// kService, and fails with dwFailOperation when that is set.
BOOL Operation(const wchar_t* pszName, SC_HANDLE hService) {
    g_Scm.calls.push_back(pszName);
    EXPECT_EQ(kService, hService);
    if (g_Scm.dwFailOperation) {
        SetLastError(g_Scm.dwFailOperation);
        return FALSE;
    }
    return TRUE;
}

// Starting must pass no service arguments.
BOOL WINAPI FakeStartService(SC_HANDLE hService, DWORD dwArgs, LPCWSTR* ppszArgs) {
    EXPECT_EQ(0u, dwArgs);
    EXPECT_EQ(nullptr, ppszArgs);
    return Operation(L"StartService", hService);
}

// The control code is recorded before Operation runs, so it is known even when the stop fails.
BOOL WINAPI FakeControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS pStatus) {
    g_Scm.dwControl = dwControl;
    EXPECT_NE(nullptr, pStatus);
    return Operation(L"ControlService", hService);
}

BOOL WINAPI FakeDeleteService(SC_HANDLE hService) {
    return Operation(L"DeleteService", hService);
}

// Returns TRUE and never calls SetLastError.
BOOL WINAPI FakeCloseServiceHandle(SC_HANDLE hHandle) {
    // A close must not disturb the error code that the command is about to report.
    g_Scm.closed.push_back(hHandle);
    return TRUE;
}

// Fixture that routes every service-manager call of g_Platform to the fakes above; ServiceTest
// supplies the platform table and its restore.
class CommandTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Reset before the fakes are installed, so state from an earlier test cannot leak into
        // this one.
        g_Scm = FakeScm{};
        g_Platform.OpenSCManagerW = FakeOpenSCManager;
        g_Platform.OpenServiceW = FakeOpenService;
        g_Platform.CreateServiceW = FakeCreateService;
        g_Platform.ChangeServiceConfig2W = FakeChangeServiceConfig2;
        g_Platform.StartServiceW = FakeStartService;
        g_Platform.ControlService = FakeControlService;
        g_Platform.DeleteService = FakeDeleteService;
        g_Platform.CloseServiceHandle = FakeCloseServiceHandle;
        int bDone = 0;
        // Fills the service name, module path and binary path from the platform table, which at
        // this point still uses the module-path call installed by ServiceTest.
        InitServiceGlobals(&bDone);
    }
};

// --- Each command, each failing step ---------------------------------------------------------

struct CommandCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* pszName;
    void (*pfnCommand)();
    // Copied into the matching FakeScm fields; zero means that step succeeds.
    DWORD dwFailManager, dwFailService, dwFailOperation;
    // Exact log lines expected, in order.
    std::vector<std::wstring> log;
    std::vector<std::wstring> calls;
    std::vector<SC_HANDLE> closed;
};

const std::wstring kOpenManager = L"ACTION: Open the service control manager.";
const std::wstring kOpenService = L"ACTION: Open the service.";

// One success row and one row per failing step for each command. For example, "begin, service
// missing" fails at OpenService with 1060, so StartService is never called and only kManager is
// closed.
const CommandCase kCommandCases[] = {
    {"begin ok",
     BeginService,
     0,
     0,
     0,
     {kOpenManager, kOpenService, L"ACTION: Start the service."},
     {L"OpenSCManager", L"OpenService", L"StartService"},
     {kService, kManager}},
    {"begin, manager fails",
     BeginService,
     5,
     0,
     0,
     {kOpenManager, L"ERROR: Failed to open the service control manager for the error(5)."},
     {L"OpenSCManager"},
     {}},
    {"begin, service missing",
     BeginService,
     0,
     1060,
     0,
     {kOpenManager, kOpenService, L"ERROR: Failed to open the service for the error(1060)."},
     {L"OpenSCManager", L"OpenService"},
     {kManager}},
    {"begin, start fails",
     BeginService,
     0,
     0,
     1056,
     {kOpenManager, kOpenService, L"ACTION: Start the service.",
      L"ERROR: Failed to start the service for the error(1056)."},
     {L"OpenSCManager", L"OpenService", L"StartService"},
     {kService, kManager}},
    {"end ok",
     EndService,
     0,
     0,
     0,
     {kOpenManager, kOpenService, L"ACTION: Stop the service."},
     {L"OpenSCManager", L"OpenService", L"ControlService"},
     {kService, kManager}},
    {"end, manager fails",
     EndService,
     5,
     0,
     0,
     {kOpenManager, L"ERROR: Failed to open the service control manager for the error(5)."},
     {L"OpenSCManager"},
     {}},
    {"end, service missing",
     EndService,
     0,
     1060,
     0,
     {kOpenManager, kOpenService, L"ERROR: Failed to open the service for the error(1060)."},
     {L"OpenSCManager", L"OpenService"},
     {kManager}},
    {"end, not running",
     EndService,
     0,
     0,
     1062,
     {kOpenManager, kOpenService, L"ACTION: Stop the service.",
      L"ERROR: Failed to stop the service with error code( 1062 )."},
     {L"OpenSCManager", L"OpenService", L"ControlService"},
     {kService, kManager}},
    {"install ok",
     InstallService,
     0,
     0,
     0,
     {kOpenManager, L"ACTION: Create the service.", L"ACTION: Add the description of the service."},
     {L"OpenSCManager", L"CreateService", L"ChangeServiceConfig2"},
     {kService, kManager}},
    {"install, manager fails",
     InstallService,
     5,
     0,
     0,
     {kOpenManager, L"ERROR: Failed to open the service control manager for the error(5)."},
     {L"OpenSCManager"},
     {}},
    {"install, exists",
     InstallService,
     0,
     1073,
     0,
     {kOpenManager, L"ACTION: Create the service.",
      L"ERROR: Failed to create the service for the error(1073)."},
     {L"OpenSCManager", L"CreateService"},
     {kManager}},
    {"uninstall ok",
     UninstallService,
     0,
     0,
     0,
     {kOpenManager, kOpenService, L"ACTION: Delete the service."},
     {L"OpenSCManager", L"OpenService", L"DeleteService"},
     {kService, kManager}},
    // This one message has no line end, so it runs into whatever is logged next.
    {"uninstall, manager fails",
     UninstallService,
     5,
     0,
     0,
     {kOpenManager, L"ERROR: Failed to open the service control manager for the error(5)."},
     {L"OpenSCManager"},
     {}},
    {"uninstall, service missing",
     UninstallService,
     0,
     1060,
     0,
     {kOpenManager, kOpenService, L"ERROR: Failed to open the service for the error(1060)."},
     {L"OpenSCManager", L"OpenService"},
     {kManager}},
    {"uninstall, marked for delete",
     UninstallService,
     0,
     0,
     1072,
     {kOpenManager, kOpenService, L"ACTION: Delete the service.",
      L"ERROR: Failed to delete the service for the error(1072)."},
     {L"OpenSCManager", L"OpenService", L"DeleteService"},
     {kService, kManager}},
};

// SetUp runs once for the whole table, so the loop resets g_Scm itself before each case; otherwise
// calls and closed handles would pile up across cases.
TEST_F(CommandTest, EachStepLogsAndStopsAtTheFirstFailureClosingWhatItOpened) {
    for (const CommandCase& c : kCommandCases) {
        SCOPED_TRACE(c.pszName);
        g_Scm = FakeScm{};
        g_Scm.dwFailManager = c.dwFailManager;
        g_Scm.dwFailService = c.dwFailService;
        g_Scm.dwFailOperation = c.dwFailOperation;
        LogCapture log;
        c.pfnCommand();
        // On a mismatch, the captured lines are printed joined, so the whole log shows in the
        // failure message.
        EXPECT_EQ(c.log, log.Lines()) << JoinLines(log.Lines());
        EXPECT_EQ(c.calls, g_Scm.calls);
        EXPECT_EQ(c.closed, g_Scm.closed);
    }
}

// Writes one more message straight after the failed uninstall and checks that the capture still
// yields it as its own third line.
TEST_F(CommandTest, UninstallManagerFailureWithoutLineEndIsStillALineOfItsOwn) {
    g_Scm.dwFailManager = 5;
    LogCapture log;
    UninstallService();
    CMWriteLog(L"INFO: next.\r\n");
    EXPECT_EQ((std::vector<std::wstring>{
                  L"ACTION: Open the service control manager.",
                  L"ERROR: Failed to open the service control manager for the error(5).", L"INFO: next."}),
              log.Lines());
}

// Runs three commands in a row against one FakeScm, relying on each open overwriting the recorded
// rights. Uninstall asks for different manager rights from begin and end, while the service rights
// stay the same.
TEST_F(CommandTest, AccessRightsAndControlCode) {
    BeginService();
    EXPECT_EQ(0xF003Fu, g_Scm.dwManagerAccess);
    EXPECT_EQ(0xF01FFu, g_Scm.dwServiceAccess);
    EXPECT_EQ(L"Senquill", g_Scm.csServiceName);

    EndService();
    EXPECT_EQ(0xF003Fu, g_Scm.dwManagerAccess);
    EXPECT_EQ(0xF01FFu, g_Scm.dwServiceAccess);
    // Ending the service is done by ControlService with SERVICE_CONTROL_STOP.
    EXPECT_EQ(static_cast<DWORD>(SERVICE_CONTROL_STOP), g_Scm.dwControl);

    UninstallService();
    EXPECT_EQ(2u, g_Scm.dwManagerAccess);
    EXPECT_EQ(0xF01FFu, g_Scm.dwServiceAccess);
}

TEST_F(CommandTest, InstallRegistersQuotedPathAndDescription) {
    wchar_t szModule[MAX_PATH] = {};
    // The real module path is fetched here because SetUp built the binary path from it.
    GetModuleFileNameW(nullptr, szModule, MAX_PATH);

    InstallService();
    EXPECT_EQ(2u, g_Scm.dwManagerAccess);
    EXPECT_EQ(L"Senquill", g_Scm.csServiceName);
    EXPECT_EQ(L"Senquill", g_Scm.csDisplayName);
    EXPECT_EQ(0xF01FFu, g_Scm.dwCreateAccess);
    EXPECT_EQ(0x110u, g_Scm.dwType);
    EXPECT_EQ(2u, g_Scm.dwStart);
    EXPECT_EQ(1u, g_Scm.dwErrorControl);
    // The path is wrapped in double quotes, followed by one blank and the -enable switch.
    EXPECT_EQ(L"\"" + std::wstring(szModule) + L"\" -enable", g_Scm.csBinaryPath);
    EXPECT_TRUE(g_Scm.bNullOptionals);
    EXPECT_EQ(1u, g_Scm.dwDescriptionLevel);
    EXPECT_EQ(L"Provides the RIL services for 2G, 3G and 4G.", g_Scm.csDescription);
}

// A failed description step adds no error line, and both handles are still closed in the usual
// order.
TEST_F(CommandTest, DescriptionFailureIsIgnored) {
    g_Scm.bDescriptionResult = FALSE;
    LogCapture log;
    InstallService();
    EXPECT_EQ((std::vector<std::wstring>{kOpenManager, L"ACTION: Create the service.",
                                         L"ACTION: Add the description of the service."}),
              log.Lines());
    EXPECT_EQ((std::vector<SC_HANDLE>{kService, kManager}), g_Scm.closed);
}

// --- Service globals: the module path and the registered command line -----------------------

std::wstring g_csFakeModule;

// Mimics the module-path call with a buffer of nSize characters: a fitting name is copied and
// terminated, while a name of nSize or more is cut to nSize characters with no terminator and
// ERROR_INSUFFICIENT_BUFFER is set.
DWORD WINAPI FakeGetModuleFileName(HMODULE hModule, LPWSTR pszBuffer, DWORD nSize) {
    EXPECT_EQ(nullptr, hModule);
    EXPECT_EQ(260u, nSize);
    // For a 400-character name and nSize 260, n is 260, so the buffer is full and the else branch
    // reports the shortage.
    size_t n = g_csFakeModule.size() < nSize ? g_csFakeModule.size() : nSize;
    for (size_t i = 0; i < n; ++i)
        pszBuffer[i] = g_csFakeModule[i];
    if (n < nSize)
        pszBuffer[n] = L'\0';
    else
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

// Drives the module name to given lengths and checks both the stored module path and whether
// installing goes ahead. With 249 characters, two quotes, a blank and "-enable" bring the command
// line to 259, the longest that passes; 250 is refused.
TEST_F(CommandTest, BinaryPathIsQuotedAndTooLongPathsAreRefused) {
    g_Platform.GetModuleFileNameW = FakeGetModuleFileName;
    const std::wstring kPrefix = L"C:\\Program Files\\Kolvar\\";
    const struct {
        size_t nPathChars;
        bool bInstallable;
    } cases[] = {
        {40, true},   {249, true},  // quotes, blank and switch make exactly 259
        {250, false},               // one more does not fit
        {259, false}, {400, false}, // cut by the module-path call itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nPathChars << " characters");
        // The prefix is 24 characters and ".exe" adds 4, so for 40 the middle is 12 'a's, which
        // makes the name exactly c.nPathChars long.
        g_csFakeModule = kPrefix + std::wstring(c.nPathChars - kPrefix.size() - 4, L'a') + L".exe";
        ASSERT_EQ(c.nPathChars, g_csFakeModule.size());
        int bDone = 0;
        // Rebuilt with the fake module-path call in place, and bDone is expected to become 1 for
        // every length, even one too long to install.
        InitServiceGlobals(&bDone);
        EXPECT_EQ(1, bDone);
        EXPECT_EQ(L"Senquill", std::wstring(g_szServiceName));
        // Every case expects at most 259 characters: at 259 the whole name fits, and at 400 the
        // truncated, unterminated 260-character result is still stored as only its first 259.
        EXPECT_EQ(g_csFakeModule.substr(0, 259), std::wstring(g_szModulePath));

        // Cleared so that calls.empty() below reflects only this InstallService run.
        g_Scm = FakeScm{};
        LogCapture log;
        InstallService();
        if (c.bInstallable) {
            EXPECT_EQ(L"\"" + g_csFakeModule + L"\" -enable", std::wstring(g_szBinaryPathName));
            EXPECT_EQ(L"\"" + g_csFakeModule + L"\" -enable", g_Scm.csBinaryPath);
        } else {
            // A command line that does not fit is left empty, nothing reaches the manager, and
            // exactly one line starting with "ERROR: " is logged.
            EXPECT_EQ(L"", std::wstring(g_szBinaryPathName));
            EXPECT_TRUE(g_Scm.calls.empty()) << "nothing may be created";
            ASSERT_EQ(1u, log.Lines().size());
            EXPECT_EQ(0u, log.Lines()[0].find(L"ERROR: ")) << log.Lines()[0];
        }
    }
}

// --- Program entry -----------------------------------------------------------------------------

int RunMain(std::vector<std::wstring> args) {
    // args is taken by value and its strings stay alive until SenquillMain returns, so the
    // pointers into their buffers remain valid; a trailing null ends argv as a C runtime argv
    // would.
    std::vector<wchar_t*> argv;
    for (std::wstring& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return SenquillMain(static_cast<int>(args.size()), argv.data());
}

// One command line, the exit code expected from SenquillMain, and the exact log lines.
struct SwitchCase {
    std::vector<std::wstring> args;
    int nExit;
    std::vector<std::wstring> log;
};

// The manager is made to fail so that matched commands stop at their first step. A matched switch
// exits 0 even though its command failed, while anything unmatched exits -1. Only the first
// character may be '/' in place of '-' ("//install" is logged as "-/install"), case and length
// must match exactly, only the first argument counts, and with no argument nothing is logged.
TEST_F(CommandTest, SwitchesMatchExactlyWithSlashForHyphen) {
    g_Scm.dwFailManager = 5;
    const std::wstring kManagerFailure =
        L"ERROR: Failed to open the service control manager for the error(5).";
    const std::wstring kNoMatch = L"ERROR: Failed to execute the command";
    const SwitchCase cases[] = {
        {{L"Senquill.exe", L"-install"},
         0,
         {L"ACTION: Execute the command(-install)", kOpenManager, kManagerFailure}},
        {{L"Senquill.exe", L"/install"},
         0,
         {L"ACTION: Execute the command(-install)", kOpenManager, kManagerFailure}},
        {{L"Senquill.exe", L"-begin", L"-end"},
         0,
         {L"ACTION: Execute the command(-begin)", kOpenManager, kManagerFailure}},
        {{L"Senquill.exe", L"/end"},
         0,
         {L"ACTION: Execute the command(-end)", kOpenManager, kManagerFailure}},
        {{L"Senquill.exe", L"-uninstall"},
         0,
         {L"ACTION: Execute the command(-uninstall)", kOpenManager,
          L"ERROR: Failed to open the service control manager for the error(5)."}},
        {{L"Senquill.exe", L"-Install"}, -1, {L"ACTION: Execute the command(-Install)", kNoMatch}},
        {{L"Senquill.exe", L"install"}, -1, {L"ACTION: Execute the command(install)", kNoMatch}},
        {{L"Senquill.exe", L"-installx"}, -1, {L"ACTION: Execute the command(-installx)", kNoMatch}},
        {{L"Senquill.exe", L"//install"}, -1, {L"ACTION: Execute the command(-/install)", kNoMatch}},
        {{L"Senquill.exe", L""}, -1, {L"ACTION: Execute the command()", kNoMatch}},
        {{L"Senquill.exe"}, -1, {}},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.args.size() > 1 ? c.args[1] : L"(none)"));
        LogCapture log;
        EXPECT_EQ(c.nExit, RunMain(c.args));
        // Kept only to print the raw log text when the line comparison fails.
        std::wstring text = log.Text();
        // The uninstall failure has no line end: split what the run wrote the same way.
        EXPECT_EQ(c.log, log.Lines()) << text;
    }
}

// The switch is followed by 5000 extra characters; the expected exit code and empty calls show
// that this is not taken as -install and no command runs.
TEST_F(CommandTest, OverlongArgumentIsCutAndMatchesNothing) {
    LogCapture log;
    std::wstring csLong = L"-install" + std::wstring(5000, L'z');
    EXPECT_EQ(-1, RunMain({L"Senquill.exe", csLong}));
    EXPECT_TRUE(g_Scm.calls.empty());
    EXPECT_TRUE(log.Has(L"ERROR: Failed to execute the command"));
}

// --- Application framework start-up ---------------------------------------------------------

HMODULE WINAPI NullModuleHandle(LPCWSTR) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
LPWSTR WINAPI NullCommandLine() {
    return nullptr;
}
BOOL WINAPI FailHeapSetInformation(HANDLE, HEAP_INFORMATION_CLASS, PVOID, SIZE_T) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL WINAPI FailSetDllDirectory(LPCWSTR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

HANDLE g_hStdOut;
// Hands the pipe's write end out as standard output, so the fatal message can be read back; other
// handles come back null.
HANDLE WINAPI PipeStdHandle(DWORD nWhich) {
    return nWhich == STD_OUTPUT_HANDLE ? g_hStdOut : nullptr;
}

int g_nModuleFileCalls;
// Counts module-path calls while passing them through to the real call, to show whether the run
// got past start-up.
DWORD WINAPI CountingGetModuleFileName(HMODULE hModule, LPWSTR pszBuffer, DWORD nSize) {
    ++g_nModuleFileCalls;
    return ::GetModuleFileNameW(hModule, pszBuffer, nSize);
}

// Each case breaks one start-up step. The run must then print the fatal line to standard output,
// return -1, and do nothing further: no module-path lookup, no manager call and no log text.
TEST_F(CommandTest, FrameworkFailurePrintsTheFatalMessageAndExitsMinusOne) {
    const struct {
        const char* pszName;
        void (*pfnBreak)();
    } cases[] = {
        {"no module handle", [] { g_Platform.GetModuleHandleW = NullModuleHandle; }},
        {"no command line", [] { g_Platform.GetCommandLineW = NullCommandLine; }},
        {"heap protection refused", [] { g_Platform.HeapSetInformation = FailHeapSetInformation; }},
        {"library search path refused", [] { g_Platform.SetDllDirectoryW = FailSetDllDirectory; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Saved so that each case breaks only its own step; it is restored at the end of the loop.
        PlatformTable stSaved = g_Platform;
        HANDLE hRead = nullptr;
        // A 4096-byte pipe holds the short fatal line, so the write under test does not block.
        ASSERT_TRUE(CreatePipe(&hRead, &g_hStdOut, nullptr, 4096));
        g_Platform.GetStdHandle = PipeStdHandle;
        g_Platform.GetModuleFileNameW = CountingGetModuleFileName;
        // Reset after SetUp's own lookup, so only calls made during the run are counted.
        g_nModuleFileCalls = 0;
        c.pfnBreak();

        LogCapture log;
        EXPECT_EQ(-1, RunMain({L"Senquill.exe", L"-install"}));
        // The write end is closed before reading, so ReadFile returns what was written instead of
        // waiting for more.
        CloseHandle(g_hStdOut);
        char buffer[256] = {};
        DWORD dwRead = 0;
        // At most 255 bytes are read, which leaves room in the zeroed buffer.
        ReadFile(hRead, buffer, sizeof(buffer) - 1, &dwRead, nullptr);
        CloseHandle(hRead);
        EXPECT_EQ("Fatal Error: MFC initialization failed\n", std::string(buffer, dwRead));
        EXPECT_EQ(0, g_nModuleFileCalls) << "nothing else runs";
        EXPECT_TRUE(g_Scm.calls.empty());
        EXPECT_EQ(L"", log.Text());
        g_Platform = stSaved;
    }
}

// The calls at the start of a run, in order, as the platform table sees them.
std::vector<std::string> g_StartCalls;
// Flags passed to the fake SetDefaultDllDirectories; stays 0 when it is never called.
DWORD g_dwDefaultDirectories;
// Returned by the fake lookup whatever name is asked for.
FARPROC g_pfnDefaultDirectories; // what the fake lookup answers

// Lets the real call answer, but logs whether the process's own module or kernel32.dll was asked
// for, and rejects any other module name.
HMODULE WINAPI RecordingModuleHandle(LPCWSTR pszName) {
    g_StartCalls.push_back(pszName == nullptr ? "GetModuleHandleW(null)" : "GetModuleHandleW(kernel32)");
    if (pszName != nullptr) {
        EXPECT_EQ(0, _wcsicmp(L"kernel32.dll", pszName));
    }
    return ::GetModuleHandleW(pszName);
}
// Requires the kernel32.dll handle and answers with the scripted pointer, so the code under test
// can be shown both the presence and the absence of the call.
FARPROC WINAPI RecordingProcAddress(HMODULE hModule, LPCSTR pszName) {
    g_StartCalls.push_back(std::string("GetProcAddress(") + pszName + ")");
    EXPECT_EQ(::GetModuleHandleW(L"kernel32.dll"), hModule);
    return g_pfnDefaultDirectories;
}
// Reached only through the pointer given out by the fake lookup; it records the flags.
BOOL WINAPI RecordingDefaultDirectories(DWORD dwFlags) {
    g_StartCalls.push_back("SetDefaultDllDirectories");
    g_dwDefaultDirectories = dwFlags;
    return TRUE;
}
// Logged so that its place in the start-up order can be checked; the real call still does the
// work.
BOOL WINAPI RecordingHeapSetInformation(HANDLE h, HEAP_INFORMATION_CLASS c, PVOID p, SIZE_T n) {
    g_StartCalls.push_back("HeapSetInformation");
    return ::HeapSetInformation(h, c, p, n);
}

// The lookup of SetDefaultDllDirectories, and its call when found, must come before the
// module-handle lookup and heap protection. When the lookup finds nothing, that call is skipped
// and start-up goes on.
TEST_F(CommandTest, LibrariesComeOnlyFromTheSystemFolderFromTheFirstCallOn) {
    const struct {
        const char* pszName;
        FARPROC pfnFound; // null: Windows 7 without the loader update
        std::vector<std::string> calls;
    } cases[] = {
        {"the system has the call",
         reinterpret_cast<FARPROC>(reinterpret_cast<void*>(RecordingDefaultDirectories)),
         {"GetModuleHandleW(kernel32)", "GetProcAddress(SetDefaultDllDirectories)",
          "SetDefaultDllDirectories", "GetModuleHandleW(null)", "HeapSetInformation"}},
        {"the system lacks it",
         nullptr,
         {"GetModuleHandleW(kernel32)", "GetProcAddress(SetDefaultDllDirectories)", "GetModuleHandleW(null)",
          "HeapSetInformation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        g_StartCalls.clear();
        g_dwDefaultDirectories = 0;
        // Taken as the fake lookup's answer for this case.
        g_pfnDefaultDirectories = c.pfnFound;
        g_Platform.GetModuleHandleW = RecordingModuleHandle;
        g_Platform.GetProcAddress = RecordingProcAddress;
        g_Platform.HeapSetInformation = RecordingHeapSetInformation;
        LogCapture log;
        // A missing search-path call must not stop the run; -install still runs and logs, and the
        // run exits 0.
        EXPECT_EQ(0, RunMain({L"Senquill.exe", L"-install"})) << "the run goes on either way";
        EXPECT_EQ(c.calls, g_StartCalls);
        // The flags are set only when the call was found, and then to
        // LOAD_LIBRARY_SEARCH_SYSTEM32.
        EXPECT_EQ(c.pfnFound != nullptr ? DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32} : 0u, g_dwDefaultDirectories);
        EXPECT_TRUE(log.Has(L"ACTION: Execute the command(-install)"));
    }
}

// With the real platform table back in place, start-up succeeds with the process's own module
// handle and fails when given a null one.
TEST_F(CommandTest, FrameworkStartsOnTheRealSystem) {
    g_Platform = m_stSavedPlatform;
    EXPECT_TRUE(InitAppFramework(GetModuleHandleW(nullptr), GetCommandLineW()));
    EXPECT_FALSE(InitAppFramework(nullptr, GetCommandLineW()));
}

} // namespace
