// Every platform call of a full scenario made to fail, one at a time. A first run records the call
// sites the scenario reaches; then the scenario runs again once per call site, with that call
// failing with an error code of its own, and each run is judged: it ends, it reports the failure
// with the message and code the behaviour gives for it (or nothing where the failure is silent),
// the later steps still run, and every handle it opened was closed.
#include "service_test_support.h"

#include "device_monitor.h"
#include "fault_injection.h"
#include "genie_launch.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr DWORD kFirstInjectedError = 7001; // each run gets its own code, so a message shows whose it is

// What a failing call site is expected to do to a run.
struct Rule {
    const char* pszFunction;
    const char* pszPhase;               // null: any step
    int nOccurrence;                    // 0: any call of the function
    std::vector<std::wstring> failures; // failure lines the run adds, in order; %d is the injected code
    bool bSameCalls = false;            // silent and without consequence: the very same calls follow
    bool bDisarms = false;              // device monitoring never starts (runtime only)
    const char* pszFallback = nullptr;  // a call the failure leads to that a run without one never makes
};

const Rule* FindRule(const std::vector<Rule>& rules, const CallSite& site) {
    for (const Rule& r : rules) {
        if (site.function == r.pszFunction && (r.pszPhase == nullptr || site.phase == r.pszPhase) &&
            (r.nOccurrence == 0 || r.nOccurrence == site.occurrence))
            return &r;
    }
    return nullptr;
}

std::wstring WithCode(const wchar_t* pszFormat, DWORD dwCode) {
    wchar_t sz[512];
    swprintf(sz, 512, pszFormat, static_cast<int>(dwCode));
    return sz;
}

// Lines that report a failure. Every removal of a device is answered with "invalid status"; how
// many there are depends only on which devices came and went, not on a failing call.
bool IsFailureLine(const std::wstring& line) {
    if (line == L"ERROR: Failed due to an invalid status.")
        return false;
    return line.rfind(L"ERROR:", 0) == 0 || line.find(L"Failed") != std::wstring::npos;
}

std::vector<std::wstring> FailureLines(const std::vector<std::wstring>& lines) {
    std::vector<std::wstring> failures;
    for (const std::wstring& l : lines) {
        if (IsFailureLine(l))
            failures.push_back(l);
    }
    return failures;
}

// Failure lines of a run beyond those that the run without a fault had (each one counted).
std::vector<std::wstring> NewFailures(const std::vector<std::wstring>& lines,
                                      const std::vector<std::wstring>& baseline) {
    std::multiset<std::wstring> known(baseline.begin(), baseline.end());
    std::vector<std::wstring> added;
    for (const std::wstring& l : FailureLines(lines)) {
        auto at = known.find(l);
        if (at != known.end())
            known.erase(at);
        else
            added.push_back(l);
    }
    return added;
}

// The calls of a run, as a sorted list: threads of the service interleave their calls freely.
std::vector<std::string> Functions(const std::vector<CallSite>& sites) {
    std::vector<std::string> names;
    for (const CallSite& s : sites)
        names.push_back(s.function);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Describe(const CallSite& site) {
    return site.function + " #" + std::to_string(site.occurrence) + " (" + site.phase + ")";
}

// Handles still open that the behaviour keeps for the life of the process.
bool KeptByDesign(HeldKind kind, const void* value) {
    return (kind == HeldKind::Event && (value == g_hServiceRunningEvent || value == g_hServiceStopEvent ||
                                        value == g_hServiceStoppedEvent)) ||
           (kind == HeldKind::Process && value == g_GenieProcessInfo.hProcess) ||
           (kind == HeldKind::Thread && value == g_GenieProcessInfo.hThread);
}

void ExpectEverythingClosed(const FaultInjector& faults) {
    for (const auto& [kind, value] : faults.StillOpen()) {
        EXPECT_TRUE(KeptByDesign(kind, value)) << "left open: " << HeldKindName(kind) << " " << value;
    }
    EXPECT_EQ(std::vector<std::string>{}, faults.BadCloses()) << "closed without being open";
}

struct SweepCount {
    int nReached = 0, nFailable = 0, nExercised = 0;
    int nOnlyOnFailure = 0, nOnlyOnFailureExercised = 0; // reached only when another call failed
    std::map<HeldKind, int> opened;
};

void Print(const char* pszScenario, const SweepCount& count) {
    printf("%s: %d call sites reached, %d can fail, %d made to fail; %d runs reached a call that only a "
           "failure leads to, and in %d of them it was made to fail as well",
           pszScenario, count.nReached, count.nFailable, count.nExercised, count.nOnlyOnFailure,
           count.nOnlyOnFailureExercised);
    for (const auto& [kind, n] : count.opened)
        printf("; %d %s", n, HeldKindName(kind));
    printf("\n");
}

// The sweep reaches only what the fault layer wraps: it must wrap every entry of the table, also
// those added later.
TEST(FaultLayerTest, EveryEntryOfThePlatformTableIsWrapped) {
    static_assert(sizeof(PlatformTable) % sizeof(void*) == 0, "a table of function pointers only");
    PlatformTable stSaved = g_Platform;
    FaultInjector faults;
    faults.Install();
    void* apBefore[sizeof(PlatformTable) / sizeof(void*)];
    void* apAfter[sizeof(PlatformTable) / sizeof(void*)];
    memcpy(apBefore, &stSaved, sizeof(apBefore));
    memcpy(apAfter, &g_Platform, sizeof(apAfter));
    g_Platform = stSaved;
    for (size_t i = 0; i < sizeof(apBefore) / sizeof(apBefore[0]); ++i) {
        EXPECT_NE(apBefore[i], apAfter[i]) << "entry " << i << " is not wrapped";
    }
}

// --- The four commands against a scripted service control manager -----------------------------

const SC_HANDLE kManager = reinterpret_cast<SC_HANDLE>(0x1001);
const SC_HANDLE kService = reinterpret_cast<SC_HANDLE>(0x2002);
HANDLE g_hStdOutFile = nullptr;

SC_HANDLE WINAPI ScriptedOpenManager(LPCWSTR, LPCWSTR, DWORD) {
    return kManager;
}
SC_HANDLE WINAPI ScriptedOpenService(SC_HANDLE, LPCWSTR, DWORD) {
    return kService;
}
SC_HANDLE WINAPI ScriptedCreateService(SC_HANDLE, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD, DWORD, LPCWSTR,
                                       LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR) {
    return kService;
}
BOOL WINAPI ScriptedChangeConfig(SC_HANDLE, DWORD, LPVOID) {
    return TRUE;
}
BOOL WINAPI ScriptedStart(SC_HANDLE, DWORD, LPCWSTR*) {
    return TRUE;
}
BOOL WINAPI ScriptedControl(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
    return TRUE;
}
BOOL WINAPI ScriptedDelete(SC_HANDLE) {
    return TRUE;
}
BOOL WINAPI ScriptedClose(SC_HANDLE) {
    return TRUE;
}
HANDLE WINAPI StdOutFile(DWORD) {
    return g_hStdOutFile;
}

const wchar_t kFatal[] = L"(fatal)"; // stands for the framework failure on standard output

struct CommandRun {
    int nExit = 0;
    std::vector<std::wstring> lines;
    std::string output;
    std::vector<CallSite> sites;
};

class FaultSweepTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        wchar_t szDir[MAX_PATH] = {}, szFile[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, szDir);
        GetTempFileNameW(szDir, L"sqo", 0, szFile);
        m_csOutPath = szFile;
    }
    void TearDown() override {
        DeleteFileW(m_csOutPath.c_str());
        ServiceTest::TearDown();
    }

    CommandRun RunCommand(const wchar_t* pszSwitch, const std::vector<CallSite>& failing, DWORD dwError,
                          FaultInjector& faults) {
        g_Platform = m_stSavedPlatform;
        g_Platform.OpenSCManagerW = ScriptedOpenManager;
        g_Platform.OpenServiceW = ScriptedOpenService;
        g_Platform.CreateServiceW = ScriptedCreateService;
        g_Platform.ChangeServiceConfig2W = ScriptedChangeConfig;
        g_Platform.StartServiceW = ScriptedStart;
        g_Platform.ControlService = ScriptedControl;
        g_Platform.DeleteService = ScriptedDelete;
        g_Platform.CloseServiceHandle = ScriptedClose;
        g_Platform.GetStdHandle = StdOutFile;
        g_hStdOutFile = CreateFileW(m_csOutPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, 0, nullptr);
        faults.Install();
        faults.PassThrough(kLogLineCalls);
        for (const CallSite& site : failing)
            faults.Arm(site, dwError);
        faults.SetPhase(std::string(pszSwitch, pszSwitch + wcslen(pszSwitch)));

        CommandRun run;
        {
            LogCapture log;
            std::wstring csProgram = L"Senquill.exe", csSwitch = pszSwitch;
            wchar_t* argv[] = {csProgram.data(), csSwitch.data(), nullptr};
            run.nExit = SenquillMain(2, argv);
            run.lines = log.Lines();
        }
        g_Platform = m_stSavedPlatform;
        SetFilePointer(g_hStdOutFile, 0, nullptr, FILE_BEGIN);
        char buffer[256];
        DWORD dwRead = 0;
        while (ReadFile(g_hStdOutFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
            run.output.append(buffer, dwRead);
        CloseHandle(g_hStdOutFile);
        run.sites = faults.Sites();
        return run;
    }

    void Sweep(const wchar_t* pszSwitch, const std::vector<Rule>& rules, SweepCount* pCount) {
        FaultInjector baselineFaults;
        CommandRun baseline = RunCommand(pszSwitch, {}, 0, baselineFaults);
        ASSERT_EQ(0, baseline.nExit);
        ASSERT_EQ("", baseline.output);
        ExpectEverythingClosed(baselineFaults);
        std::vector<std::wstring> baselineFailures = FailureLines(baseline.lines);
        pCount->nReached += static_cast<int>(baseline.sites.size());
        for (const auto& [kind, n] : baselineFaults.Opened())
            pCount->opened[kind] += n;

        DWORD dwError = kFirstInjectedError;
        for (const CallSite& site : baseline.sites) {
            if (!site.failable)
                continue;
            ++pCount->nFailable;
            SCOPED_TRACE(Describe(site));
            const Rule* pRule = FindRule(rules, site);
            ASSERT_NE(nullptr, pRule) << "no expectation for this call site";
            ++dwError;
            FaultInjector faults;
            CommandRun run = RunCommand(pszSwitch, {site}, dwError, faults);
            EXPECT_TRUE(faults.Fired());
            pCount->nExercised += faults.Fired();

            bool bFatal = pRule->failures.size() == 1 && pRule->failures[0] == kFatal;
            EXPECT_EQ(bFatal ? -1 : 0, run.nExit);
            EXPECT_EQ(bFatal ? "Fatal Error: MFC initialization failed\n" : "", run.output);
            std::vector<std::wstring> expected;
            for (const std::wstring& line : pRule->failures) {
                if (!bFatal)
                    expected.push_back(WithCode(line.c_str(), dwError));
            }
            EXPECT_EQ(expected, NewFailures(run.lines, baselineFailures)) << JoinLines(run.lines);
            if (bFatal) {
                EXPECT_TRUE(run.lines.empty()) << "nothing runs after the framework failure";
            }
            if (pRule->bSameCalls) {
                EXPECT_EQ(Functions(baseline.sites), Functions(run.sites));
            }
            ExpectEverythingClosed(faults);

            // Calls reached only because this one failed are made to fail as well. The only such
            // call is the one that fetches standard output for the framework failure: without it
            // nothing can be written, and the exit code stays.
            std::set<std::string> known;
            for (const CallSite& s : baseline.sites)
                known.insert(s.function);
            for (const CallSite& extra : run.sites) {
                if (known.count(extra.function) || !extra.failable)
                    continue;
                SCOPED_TRACE("and " + Describe(extra));
                ++pCount->nOnlyOnFailure;
                ASSERT_EQ("GetStdHandle", extra.function) << "no expectation for this call site";
                FaultInjector doubleFaults;
                CommandRun both = RunCommand(pszSwitch, {site, extra}, dwError, doubleFaults);
                EXPECT_TRUE(doubleFaults.Fired());
                pCount->nOnlyOnFailureExercised += doubleFaults.Fired();
                EXPECT_EQ(run.nExit, both.nExit);
                EXPECT_EQ("", both.output);
                EXPECT_EQ(run.lines, both.lines);
                ExpectEverythingClosed(doubleFaults);
            }
        }
    }

    std::wstring m_csOutPath;
};

const wchar_t kManagerFailure[] = L"ERROR: Failed to open the service control manager for the error(%d).";
const wchar_t kServiceFailure[] = L"ERROR: Failed to open the service for the error(%d).";

// Steps every command shares: the process start.
std::vector<Rule> StartRules(std::vector<Rule> rules) {
    const std::vector<Rule> start = {
        // Without the loader's module or its lookup, libraries are searched for as before: silent.
        {"GetModuleHandleW", nullptr, 1, {}},
        {"GetProcAddress", nullptr, 0, {}, true},
        {"GetModuleHandleW", nullptr, 0, {kFatal}},
        {"GetCommandLineW", nullptr, 0, {kFatal}},
        {"HeapSetInformation", nullptr, 0, {kFatal}},
        {"SetDllDirectoryW", nullptr, 0, {kFatal}},
        // Closing a handle that is done with: nothing to report, nothing else changes.
        {"CloseServiceHandle", nullptr, 0, {}, true},
    };
    rules.insert(rules.end(), start.begin(), start.end());
    return rules;
}

TEST_F(FaultSweepTest, EveryCommandReportsEachFailingCallAndClosesWhatItOpened) {
    const struct {
        const wchar_t* pszSwitch;
        std::vector<Rule> rules;
    } commands[] = {
        {L"-install",
         StartRules({
             // Without its own path the program cannot register itself; it says why and opens nothing.
             {"GetModuleFileNameW",
              nullptr,
              0,
              {L"ERROR: Failed to get the path of the program for the error(%d)."}},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"CreateServiceW", nullptr, 0, {L"ERROR: Failed to create the service for the error(%d)."}},
             {"ChangeServiceConfig2W", nullptr, 0, {}, true},
             {"RegCreateKeyExW",
              nullptr,
              0,
              {L"ERROR: Failed to register the event source for the error(%d)."}},
             {"RegSetValueExW",
              nullptr,
              0,
              {L"ERROR: Failed to register the event source for the error(%d)."}},
             {"RegCloseKey", nullptr, 0, {}, true},
         })},
        {L"-uninstall",
         StartRules({
             {"GetModuleFileNameW", nullptr, 0, {}, true},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"OpenServiceW", nullptr, 0, {kServiceFailure}},
             {"DeleteService", nullptr, 0, {L"ERROR: Failed to delete the service for the error(%d)."}},
             {"RegDeleteKeyW", nullptr, 0, {L"ERROR: Failed to remove the event source for the error(%d)."}},
         })},
        {L"-begin",
         StartRules({
             {"GetModuleFileNameW", nullptr, 0, {}, true},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"OpenServiceW", nullptr, 0, {kServiceFailure}},
             {"StartServiceW", nullptr, 0, {L"ERROR: Failed to start the service for the error(%d)."}},
         })},
        {L"-end",
         StartRules({
             {"GetModuleFileNameW", nullptr, 0, {}, true},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"OpenServiceW", nullptr, 0, {kServiceFailure}},
             {"ControlService", nullptr, 0, {L"ERROR: Failed to stop the service with error code( %d )."}},
         })},
    };
    SweepCount count;
    for (const auto& c : commands) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszSwitch)));
        Sweep(c.pszSwitch, c.rules, &count);
    }
    Print("commands", count);
    EXPECT_EQ(count.nFailable, count.nExercised);
    EXPECT_EQ(count.nOnlyOnFailure, count.nOnlyOnFailureExercised);
}

// --- The field log, switched on, each of its calls made to fail -------------------------------

std::wstring g_csLogCommonData;

HRESULT WINAPI LogCommonDataFolder(HWND, int, HANDLE, DWORD, LPWSTR pszPath) {
    wcsncpy(pszPath, g_csLogCommonData.c_str(), MAX_PATH - 1);
    pszPath[MAX_PATH - 1] = L'\0';
    return S_OK;
}

// What a failing call of the log does to the files a run leaves.
enum class LogEffect {
    Off,              // the log stays off: the file keeps what it had, nothing is moved
    Same,             // as without a fault
    LineLost,         // that one line is lost, and the next one written says so
    NotMoved,         // the full log stays where it is, with every line (the old file is not judged)
    CopiedNotEmptied, // the old file has every line, and so has the log still
    MadeAnew,         // the log is taken for one others may open: moved aside whole, and made anew
};

struct LogRule {
    const char* pszFunction;
    int nFrom, nTo; // occurrences; 0 in nTo: any from nFrom on
    LogEffect effect;
};

const std::vector<std::string> kScmFunctions = {"OpenSCManagerW", "OpenServiceW", "StartServiceW",
                                                "CloseServiceHandle"};

struct LoggedRun {
    int nExit = 0;
    std::string output;
    std::vector<CallSite> sites;
    std::string log, old;
    bool bOldExists = false;
};

class LogSweepTest : public FaultSweepTest {
  protected:
    void SetUp() override {
        FaultSweepTest::SetUp();
        m_csCommonData = MakeTempFolder();
        g_csLogCommonData = m_csCommonData;
        m_csFolder = m_csCommonData + L"\\Tolvane";
        m_pSwitch = std::make_unique<SaveLogValue>();
        m_pSwitch->SetDword(1);
    }
    void TearDown() override {
        m_pSwitch.reset();
        RemoveTempFolder(m_csCommonData);
        FaultSweepTest::TearDown();
    }

    // "-begin" against the scripted control manager, with the log holding `prefill` before.
    LoggedRun RunLogged(const std::string& prefill, const CallSite* pFail, DWORD dwError,
                        FaultInjector& faults) {
        RemoveTempFolder(m_csFolder);
        CreateDirectoryW(m_csFolder.c_str(), nullptr);
        WriteEarlierLog(m_csFolder + L"\\Senquill.log", prefill);

        g_Platform = m_stSavedPlatform;
        g_Platform.OpenSCManagerW = ScriptedOpenManager;
        g_Platform.OpenServiceW = ScriptedOpenService;
        g_Platform.StartServiceW = ScriptedStart;
        g_Platform.CloseServiceHandle = ScriptedClose;
        g_Platform.GetStdHandle = StdOutFile;
        g_Platform.SHGetFolderPathW = LogCommonDataFolder;
        g_hStdOutFile = CreateFileW(m_csOutPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, 0, nullptr);
        faults.Install();
        // Closing is judged by the count of what was opened; its failure is the other sweeps' part.
        faults.PassThrough({"CloseHandle"});
        if (pFail != nullptr)
            faults.Arm(*pFail, dwError);
        faults.SetPhase("-begin");

        LoggedRun run;
        std::wstring csProgram = L"Senquill.exe", csSwitch = L"-begin";
        wchar_t* argv[] = {csProgram.data(), csSwitch.data(), nullptr};
        run.nExit = SenquillMain(2, argv);
        CMCloseLog(); // what the end of the process does, inside the fault layer
        g_Platform = m_stSavedPlatform;
        SetFilePointer(g_hStdOutFile, 0, nullptr, FILE_BEGIN);
        char buffer[256];
        DWORD dwRead = 0;
        while (ReadFile(g_hStdOutFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
            run.output.append(buffer, dwRead);
        CloseHandle(g_hStdOutFile);
        run.sites = faults.Sites();
        run.log = ReadWholeFile(m_csFolder + L"\\Senquill.log");
        run.bOldExists =
            GetFileAttributesW((m_csFolder + L"\\Senquill.old.log").c_str()) != INVALID_FILE_ATTRIBUTES;
        run.old = ReadWholeFile(m_csFolder + L"\\Senquill.old.log");
        return run;
    }

    std::wstring m_csCommonData, m_csFolder;
    std::unique_ptr<SaveLogValue> m_pSwitch;
};

// Lines of an earlier run, exactly cbTotal bytes with the byte-order mark.
std::string EarlierLines(size_t cbTotal) {
    std::string text = "\xEF\xBB\xBF";
    const std::string head = "[2014/03/05 09:07:03 004] [1:1] INFO: earlier ";
    while (text.size() < cbTotal) {
        size_t cbLine = std::min<size_t>(1000, cbTotal - text.size());
        if (cbTotal - text.size() - cbLine < head.size() + 8)
            cbLine = cbTotal - text.size(); // the last line takes the rest
        text += head + std::string(cbLine - head.size() - 2, 'e') + "\r\n";
    }
    return text;
}

std::vector<std::wstring> Concat(std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> ScmCalls(const std::vector<CallSite>& sites) {
    std::vector<std::string> calls;
    for (const CallSite& s : sites) {
        if (std::find(kScmFunctions.begin(), kScmFunctions.end(), s.function) != kScmFunctions.end())
            calls.push_back(s.function);
    }
    return calls;
}

TEST_F(LogSweepTest, EveryFailingCallOfTheLogLeavesTheCommandAsItWasAndLosesNoMoreThanItMust) {
    const std::vector<LogRule> rules = {
        {"RegOpenKeyExW", 1, 0, LogEffect::Off},
        {"RegQueryValueExW", 1, 0, LogEffect::Off},
        {"RegCloseKey", 1, 0, LogEffect::Same},
        {"SHGetFolderPathW", 1, 0, LogEffect::Off},
        // The folder is there already.
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 1, 1, LogEffect::Same},
        {"CreateDirectoryW", 1, 0, LogEffect::Same},
        // Whether this run may make the folder (it is there already), whether the folder can be
        // trusted, and the log file.
        {"OpenProcessToken", 1, 1, LogEffect::Same},
        {"GetTokenInformation", 1, 1, LogEffect::Same},
        {"OpenProcessToken", 2, 0, LogEffect::Off},
        {"GetTokenInformation", 2, 0, LogEffect::Off},
        {"GetFileAttributesW", 1, 0, LogEffect::Off},
        {"CreateFileW", 1, 2, LogEffect::Off}, // the folder, the log
        {"GetFileInformationByHandle", 1, 2, LogEffect::Off},
        {"GetSecurityInfo", 1, 1, LogEffect::Off},      // the folder's
        {"GetSecurityInfo", 2, 2, LogEffect::MadeAnew}, // the log's, which then cannot be told safe
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 2, 2, LogEffect::Off},
        // Each line: one that cannot be written is counted in the next.
        {"LockFileEx", 1, 0, LogEffect::LineLost},
        {"GetFileSizeEx", 1, 0, LogEffect::LineLost},
        {"WriteFile", 1, 4, LogEffect::LineLost},
        {"UnlockFileEx", 1, 0, LogEffect::Same}, // the turn is still this process's: its next lines go on
        // The move aside.
        {"DeleteFileW", 1, 0, LogEffect::NotMoved},
        {"CreateFileW", 3, 0, LogEffect::NotMoved},
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 3, 0, LogEffect::NotMoved},
        {"GetFileInformationByHandle", 3, 0, LogEffect::NotMoved},
        {"WriteFile", 5, 0, LogEffect::NotMoved}, // the copy into the old file
        {"ReadFile", 1, 0, LogEffect::NotMoved},
        {"SetFilePointerEx", 1, 0, LogEffect::CopiedNotEmptied},
        {"SetEndOfFile", 1, 0, LogEffect::CopiedNotEmptied},
    };
    std::set<std::string> logFunctions;
    for (const LogRule& r : rules)
        logFunctions.insert(r.pszFunction);

    std::set<std::string> commandFunctions = {"GetModuleHandleW",   "GetProcAddress",   "GetCommandLineW",
                                              "HeapSetInformation", "SetDllDirectoryW", "GetModuleFileNameW"};
    commandFunctions.insert(kScmFunctions.begin(), kScmFunctions.end());

    // A first run measures the run's lines, so that the earlier lines can bring the log just short
    // of the cap: the run's last line then passes it and the log is moved aside.
    FaultInjector probeFaults;
    const std::string small = EarlierLines(200);
    LoggedRun probe = RunLogged(small, nullptr, 0, probeFaults);
    std::vector<LogLine> probeLines = ParseLogFile(probe.log.substr(small.size()));
    const std::vector<std::wstring> run = Messages(probeLines);
    ASSERT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-begin)",
                                         L"ACTION: Open the service control manager.",
                                         L"ACTION: Open the service.", L"ACTION: Start the service."}),
              run);
    const size_t cbRun = probe.log.size() - small.size();
    const size_t cbLast = probeLines.back().raw.size() + 2;
    const std::string earlier = EarlierLines(1024 * 1024 - (cbRun - cbLast) - cbLast / 2);
    const std::vector<std::wstring> earlierMessages = Messages(ParseLogFile(earlier));

    FaultInjector baselineFaults;
    LoggedRun baseline = RunLogged(earlier, nullptr, 0, baselineFaults);
    ASSERT_EQ(0, baseline.nExit);
    EXPECT_EQ("", baseline.log) << "moved aside by the last line";
    ASSERT_EQ(Concat(earlierMessages, run), Messages(ParseLogFile(baseline.old)));
    ExpectEverythingClosed(baselineFaults);

    int nExercised = 0, nLogSites = 0;
    DWORD dwError = kFirstInjectedError;
    for (const CallSite& site : baseline.sites) {
        if (!logFunctions.count(site.function)) {
            // The command sweep fails those; anything else would be a call of the log left out here.
            EXPECT_TRUE(commandFunctions.count(site.function) || !site.failable) << Describe(site);
            continue;
        }
        ++nLogSites;
        SCOPED_TRACE(Describe(site));
        const LogRule* pRule = nullptr;
        for (const LogRule& r : rules) {
            if (site.function == r.pszFunction && site.occurrence >= r.nFrom &&
                (r.nTo == 0 || site.occurrence <= r.nTo))
                pRule = &r;
        }
        ASSERT_NE(nullptr, pRule) << "no expectation for this call site";
        FaultInjector faults;
        LoggedRun failed = RunLogged(earlier, &site, ++dwError, faults);
        EXPECT_TRUE(faults.Fired());
        nExercised += faults.Fired();

        // The command runs as it would with the log off.
        EXPECT_EQ(baseline.nExit, failed.nExit);
        EXPECT_EQ("", failed.output);
        EXPECT_EQ(ScmCalls(baseline.sites), ScmCalls(failed.sites));
        ExpectEverythingClosed(faults);

        std::vector<std::wstring> logged = Messages(ParseLogFile(failed.log));
        int nLine = site.occurrence; // the n-th call of a per-line function belongs to the n-th line
        switch (pRule->effect) {
        case LogEffect::Off:
            EXPECT_EQ(earlier, failed.log);
            EXPECT_FALSE(failed.bOldExists);
            break;
        case LogEffect::Same:
            EXPECT_EQ(baseline.log, failed.log);
            EXPECT_EQ(Messages(ParseLogFile(baseline.old)), Messages(ParseLogFile(failed.old)));
            break;
        case LogEffect::LineLost: {
            std::vector<std::wstring> expected = run;
            expected.erase(expected.begin() + (nLine - 1));
            if (static_cast<size_t>(nLine - 1) < expected.size())
                expected.insert(expected.begin() + (nLine - 1),
                                L"ERROR: 1 earlier lines could not be written.");
            // The line that counts it may take the log past the cap: then it was moved aside whole.
            std::vector<std::wstring> all = Messages(ParseLogFile(failed.old));
            all.insert(all.end(), logged.begin(), logged.end());
            EXPECT_EQ(Concat(earlierMessages, expected), all);
            break;
        }
        case LogEffect::NotMoved:
            EXPECT_EQ(Concat(earlierMessages, run), logged);
            break;
        case LogEffect::MadeAnew:
            EXPECT_EQ(run, logged);
            EXPECT_EQ(earlierMessages, Messages(ParseLogFile(failed.old)));
            break;
        case LogEffect::CopiedNotEmptied:
            EXPECT_EQ(Concat(earlierMessages, run), logged);
            EXPECT_EQ(Concat(earlierMessages, run), Messages(ParseLogFile(failed.old)));
            break;
        }
    }
    printf("log: %d call sites of the log reached, %d made to fail\n", nLogSites, nExercised);
    EXPECT_EQ(nLogSites, nExercised);
    EXPECT_GT(nLogSites, 40) << "the move aside was reached";
}

// --- The runtime with the simulated modem ------------------------------------------------------

const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5150);

// One run of the service process: a scripted control dispatcher delivers the modem's events.
struct RuntimeRun {
    FaultInjector faults;
    ModemModel modem;
    LPHANDLER_FUNCTION_EX pfnHandler = nullptr;
    std::vector<DWORD> states;
    std::vector<HANDLE> threads; // duplicates of every thread the service made, to join them
    HANDLE hSettled = nullptr;   // set once the service main function has run (or never will)
    decltype(g_Platform.WaitForSingleObject) modelWait = nullptr;
    decltype(g_Platform.StartServiceCtrlDispatcherW) dispatcher = nullptr;
    std::vector<std::wstring> lines;
} * g_pRun;

SERVICE_STATUS_HANDLE WINAPI RunRegisterHandler(LPCWSTR, LPHANDLER_FUNCTION_EX pfnHandler, LPVOID) {
    g_pRun->pfnHandler = pfnHandler;
    return kStatusHandle;
}

BOOL WINAPI RunSetStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS pStatus) {
    g_pRun->states.push_back(pStatus->dwCurrentState);
    return TRUE;
}

HANDLE WINAPI RunCreateThread(LPSECURITY_ATTRIBUTES pAttributes, SIZE_T cbStack,
                              LPTHREAD_START_ROUTINE pfnStart, LPVOID pParam, DWORD dwFlags, LPDWORD pdwId) {
    HANDLE h = ::CreateThread(pAttributes, cbStack, pfnStart, pParam, dwFlags, pdwId);
    HANDLE hCopy = nullptr;
    // The device worker lives until the stop; RunService joins it.
    if (h != nullptr && pfnStart != DeviceWorkerThreadProc &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        g_pRun->threads.push_back(hCopy);
    return h;
}

// The init thread's wait for the running event: decided as soon as the service main function
// has run, instead of after ten real seconds. The service's long waits are the model's.
DWORD WINAPI RunWait(HANDLE h, DWORD dwMs) {
    if (dwMs == INFINITE || h == g_hServiceStopEvent)
        return g_pRun->modelWait(h, dwMs);
    ::WaitForSingleObject(g_pRun->hSettled, INFINITE);
    return ::WaitForSingleObject(h, 0);
}

// Whatever the service's own waits did, no thread of it outlives the step that started it.
void JoinThreads() {
    for (HANDLE h : g_pRun->threads) {
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(h, 30000)) << "a thread of the service hangs";
        ::CloseHandle(h);
    }
    g_pRun->threads.clear();
}

void Control(DWORD dwControl, DWORD dwEventType = 0, LPVOID pData = nullptr) {
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), g_pRun->pfnHandler(dwControl, dwEventType, pData, nullptr));
    // The handler only queued the work: the step ends when the device worker has done it.
    if (g_hDeviceWorkerThread != nullptr) {
        EXPECT_TRUE(WaitForDeviceWorkDone(30000)) << "the device worker hangs";
    }
    JoinThreads();
}

void DeliverBatch() {
    for (const ModemModel::Event& e : g_pRun->modem.TakeEvents()) {
        std::vector<BYTE> record = MakeInterfaceEvent(e.name);
        Control(SERVICE_CONTROL_DEVICEEVENT, e.eventType, record.data());
    }
}

// The life of the service after its start: plug-in, eject and network arrival, launch, pause,
// resume, a second eject, a second launch, stop.
void Script() {
    ModemModel& modem = g_pRun->modem;
    FaultInjector& faults = g_pRun->faults;
    faults.SetPhase("plug-in");
    modem.PlugIn(ModemModel::Mode::First);
    DeliverBatch();
    faults.SetPhase("network arrival");
    for (int i = 0; i < 4; ++i)
        DeliverBatch();
    faults.SetPhase("pause");
    Control(SERVICE_CONTROL_PAUSE);
    Control(SERVICE_CONTROL_CONTINUE);
    faults.SetPhase("resume");
    Control(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND);
    modem.Unplug();
    modem.PlugIn(ModemModel::Mode::Network);
    DeliverBatch();
    faults.SetPhase("eject");
    modem.Unplug();
    modem.msToSwitch = 20000; // the modem is slow this time: both requests reach it
    modem.PlugIn(ModemModel::Mode::First);
    DeliverBatch();
    DeliverBatch();
    faults.SetPhase("second launch"); // replaces the first launch's process information
    modem.Unplug();
    modem.PlugIn(ModemModel::Mode::Network);
    DeliverBatch();
    faults.SetPhase("stop");
    Control(SERVICE_CONTROL_STOP);
}

DWORD WINAPI RunServiceMainEntry(LPVOID pEntry) {
    static_cast<const SERVICE_TABLE_ENTRYW*>(pEntry)->lpServiceProc(0, nullptr);
    return 0;
}

// The control manager: runs the service main function, then delivers the controls, if a handler
// was registered to take them.
BOOL WINAPI RunDispatcher(const SERVICE_TABLE_ENTRYW* pTable) {
    HANDLE hMain = ::CreateThread(nullptr, 0, RunServiceMainEntry, const_cast<SERVICE_TABLE_ENTRYW*>(pTable),
                                  0, nullptr);
    ::WaitForSingleObject(hMain, INFINITE);
    ::CloseHandle(hMain);
    ::SetEvent(g_pRun->hSettled);
    JoinThreads(); // the init thread: events come after the first detection
    if (g_pRun->pfnHandler != nullptr)
        Script();
    return TRUE;
}

// Outside the fault layer: the running event's fate is settled once the dispatcher returns, too.
BOOL WINAPI SettlingDispatcher(const SERVICE_TABLE_ENTRYW* pTable) {
    BOOL bResult = g_pRun->dispatcher(pTable);
    DWORD dwError = GetLastError();
    ::SetEvent(g_pRun->hSettled);
    SetLastError(dwError);
    return bResult;
}

class RuntimeSweepTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        int bDone = 0;
        InitServiceGlobals(&bDone);
    }
    void TearDown() override {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, CMBrandKeyPath());
        ServiceTest::TearDown();
    }

    // A full run; pFail names the call site to fail, if any.
    std::unique_ptr<RuntimeRun> Run(const CallSite* pFail, DWORD dwError) {
        ResetServiceState();
        g_Platform = m_stSavedPlatform;
        // The flag is set, so that the first eject takes the flagged road and removes it.
        HKEY hKey = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, CMBrandKeyPath(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
        DWORD dwOne = 1;
        RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOne),
                       sizeof(dwOne));
        RegCloseKey(hKey);

        auto run = std::make_unique<RuntimeRun>();
        g_pRun = run.get();
        run->hSettled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        run->modem.lookupsBeforeResolve = 1;
        run->modem.Install();
        run->modelWait = g_Platform.WaitForSingleObject;
        g_Platform.WaitForSingleObject = RunWait;
        g_Platform.CreateThread = RunCreateThread;
        g_Platform.RegisterServiceCtrlHandlerExW = RunRegisterHandler;
        g_Platform.SetServiceStatus = RunSetStatus;
        g_Platform.StartServiceCtrlDispatcherW = RunDispatcher;
        run->faults.Install();
        run->faults.PassThrough(kLogLineCalls);
        run->dispatcher = g_Platform.StartServiceCtrlDispatcherW;
        g_Platform.StartServiceCtrlDispatcherW = SettlingDispatcher;
        if (pFail != nullptr)
            run->faults.Arm(*pFail, dwError);
        run->faults.SetPhase("start");
        {
            LogCapture log;
            RunService();
            JoinThreads();
            run->lines = log.Lines();
        }
        g_Platform = m_stSavedPlatform;
        ::CloseHandle(run->hSettled);
        return run;
    }

    // What the run leaves: kept handles are the service's own, the rest must be closed.
    void Finish(RuntimeRun& run) {
        ExpectEverythingClosed(run.faults);
        for (HANDLE* ph : {&g_hServiceRunningEvent, &g_hServiceStopEvent, &g_hServiceStoppedEvent}) {
            if (*ph != nullptr)
                ::CloseHandle(*ph);
            *ph = nullptr;
        }
        g_pRun = nullptr;
    }
};

bool Reached(const std::vector<CallSite>& sites, const char* pszFunction, const char* pszPhase) {
    return std::any_of(sites.begin(), sites.end(),
                       [&](const CallSite& s) { return s.function == pszFunction && s.phase == pszPhase; });
}

TEST_F(RuntimeSweepTest, EveryFailingCallOfTheRuntimeIsReportedAndTheServiceGoesOn) {
    const std::wstring kNoWait = L"ERROR: Failed to WaitForSingleObject.";
    const std::wstring kNoList = L"ACTION: Failed to get the classed devices for the error(%d).";
    const std::wstring kNoCdrom = L"ERROR: Failed to CreateFile for CdromHandle.";
    const bool kSame = true;
    std::vector<Rule> rules = {
        // Without the stop event the service's long waits are plain sleeps.
        {"CreateEventW", "start", 2, {}, false, false, "Sleep"},
        // Without the stopped event a stop cannot show its progress; an idle one needs none.
        {"CreateEventW", "start", 3, {}},
        // Start-up: each of these leaves the service without device monitoring.
        {"CreateEventW", "start", 0, {kNoWait}, false, true},
        {"CreateThread", "start", 1, {L"ERROR: Failed to init the service for the error(%d)."}, false, true},
        // Without the device worker the queued actions never run.
        {"CreateThread",
         "start",
         2,
         {L"ERROR: Failed to start the device worker for the error(%d)."},
         false,
         true},
        {"StartServiceCtrlDispatcherW",
         "start",
         0,
         {kNoWait, L"ERROR: Failed to start the control dispather of the service for the error(%d)."},
         false,
         true},
        {"RegisterServiceCtrlHandlerExW",
         "start",
         0,
         {L"ERROR: Failed to register the control handler of the service for the error(%d).", kNoWait},
         false,
         true},
        {"SetServiceStatus",
         "start",
         1,
         {L"ERROR: Failed to run the service for the error(%d).", kNoWait},
         false,
         true},
        {"SetEvent", "start", 0, {kNoWait}, false, true},
        {"WaitForSingleObject", "start", 1, {kNoWait}, false, true},
        {"ResetEvent", "start", 0, {}, kSame},
        // The USB mass-storage CD-ROMs are listed by the first detection and by each eject worker;
        // the CD-ROM interfaces, listed around them, fail silently.
        {"SetupDiGetClassDevsW(devices)", nullptr, 0, {kNoList}},
        {"SetupDiGetClassDevsW(interfaces)", nullptr, 0, {}},
        {"SetupDiEnumDeviceInfo", nullptr, 0, {}},
        {"SetupDiGetDeviceInstanceIdW", nullptr, 0, {}},
        {"SetupDiEnumDeviceInterfaces", nullptr, 0, {}},
        {"SetupDiGetDeviceInterfaceDetailW", nullptr, 0, {}},
        {"CM_Get_Device_IDW", nullptr, 0, {}},
        {"CM_Get_Parent", nullptr, 0, {}},
        {"SetupDiDestroyDeviceInfoList", nullptr, 0, {}, kSame},
        // A join that fails is not reported.
        {"WaitForSingleObject", nullptr, 0, {}, false, false, "Sleep"},
        {"CreateFileW", nullptr, 0, {kNoCdrom}},
        // Without the flag the first eject takes the two-request road; the modem has left its first
        // mode by the time the follow-up would be sent, so its CD-ROM can no longer be opened.
        {"RegOpenKeyExW", "plug-in", 1, {kNoCdrom}},
        {"RegQueryValueExW", "plug-in", 1, {kNoCdrom}},
        {"RegOpenKeyExW", nullptr, 0, {}},
        {"RegQueryValueExW", nullptr, 0, {}},
        {"RegDeleteValueW", nullptr, 0, {}},
        {"RegCloseKey", nullptr, 0, {}, kSame},
        {"GetVersionExW", nullptr, 0, {}},
        // Only the first request of the two-request road is reported.
        {"DeviceIoControl", "eject", 2, {L"ERROR: Failed to send the stop unit command for the error(%d)."}},
        {"DeviceIoControl", nullptr, 0, {}},
        {"CloseHandle", nullptr, 0, {}, kSame},
        // The launch.
        {"GetSystemDirectoryW", nullptr, 0, {L"ERROR: Failed to start the genie for the error(%d)."}},
        {"CreateProcessW", nullptr, 0, {}},
        {"WSAStartup", nullptr, 0, {}},
        {"gethostbyname", nullptr, 0, {}},
        {"WSACleanup", nullptr, 0, {}, kSame},
        // Without the session list there is no session to ask.
        {"WTSEnumerateSessionsW", nullptr, 0, {L"ERROR: Failed to get the session ID for the error(%d)."}},
        // Session 1, the active one, is asked first; without it only session 0 is left, which has no
        // user, and the code is that of the last session asked.
        {"WTSQueryUserToken", nullptr, 0, {L"ERROR: Failed to get the session ID for the error(1008)."}},
        {"DuplicateTokenEx", nullptr, 0, {L"ERROR: Failed to duplicate token for the error(%d)."}},
        {"CreateEnvironmentBlock",
         nullptr,
         0,
         {L"ERROR: Failed to create environment block for the error(%d)."}},
        {"CreateProcessAsUserW", nullptr, 0, {L"ERROR: Failed to start the genie for the error(%d)."}},
        {"DestroyEnvironmentBlock", nullptr, 0, {}, kSame},
        // Controls.
        {"SetServiceStatus", "pause", 2, {L"ERROR: Failed to pause the service for the error(%d)."}, kSame},
        {"SetServiceStatus",
         "pause",
         3,
         {L"ERROR: Failed to continue the service for the error(%d)."},
         kSame},
        {"SetServiceStatus", "stop", 0, {L"ERROR: Failed to stop the service for the error(%d)."}, kSame},
        // Nothing waits on the stop event, nor on the stopped one, by then.
        {"SetEvent", "stop", 0, {}, kSame},
        {"TerminateProcess", nullptr, 0, {}, kSame},
        // The event log is a channel of its own: an event that can't be reported changes nothing else
        // (without the source, there is nothing to report to or to close).
        {"RegisterEventSourceW", nullptr, 0, {}},
        {"ReportEventW", nullptr, 0, {}, kSame},
        {"DeregisterEventSource", nullptr, 0, {}, kSame},
    };
    for (int i = 0; i < kNotificationCount; ++i) {
        rules.push_back(
            {"RegisterDeviceNotificationW",
             "start",
             i + 1,
             {L"ERROR: Failed to register the notification of the device(" + std::to_wstring(i) + L").",
              L"ERROR: Failed to init the device monitor."},
             false,
             true});
    }

    std::unique_ptr<RuntimeRun> baseline = Run(nullptr, 0);
    std::vector<CallSite> baselineSites = baseline->faults.Sites();
    std::vector<std::wstring> baselineFailures = FailureLines(baseline->lines);
    // The run without a fault is the whole story.
    EXPECT_EQ(2u, baseline->modem.UserProcesses().size());
    EXPECT_TRUE(Reached(baselineSites, "DeviceIoControl", "eject"));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), baseline->states.back());
    SweepCount count;
    count.nReached = static_cast<int>(baselineSites.size());
    count.opened = baseline->faults.Opened();
    Finish(*baseline);
    baseline.reset();

    DWORD dwError = kFirstInjectedError;
    for (const CallSite& site : baselineSites) {
        if (!site.failable)
            continue;
        ++count.nFailable;
        SCOPED_TRACE(Describe(site));
        ++dwError;
        std::unique_ptr<RuntimeRun> run = Run(&site, dwError);
        EXPECT_TRUE(run->faults.Fired());
        count.nExercised += run->faults.Fired();
        std::vector<std::wstring> added = NewFailures(run->lines, baselineFailures);
        const Rule* pRule = FindRule(rules, site);
        if (pRule == nullptr) {
            ADD_FAILURE() << "no expectation for this call site; it added " << testing::PrintToString(added);
            Finish(*run);
            continue;
        }
        std::vector<std::wstring> expected;
        for (const std::wstring& line : pRule->failures)
            expected.push_back(WithCode(line.c_str(), dwError));
        EXPECT_EQ(expected, added) << JoinLines(run->lines);
        std::vector<CallSite> sites = run->faults.Sites();
        std::set<std::string> known;
        for (const CallSite& s : baselineSites)
            known.insert(s.function);
        for (const CallSite& s : sites) {
            if (!known.count(s.function) && !(pRule->pszFallback && s.function == pRule->pszFallback)) {
                ++count.nOnlyOnFailure;
                ADD_FAILURE() << "reached only on this failure, with no expectation: " << Describe(s);
            }
        }
        if (pRule->bSameCalls) {
            EXPECT_EQ(Functions(baselineSites), Functions(sites));
        }
        // The steps after the failure still run: a stop is still answered, and unless monitoring
        // never started (or the failure hit that very step), the second plug-in is ejected and the
        // second network arrival opens the browser.
        if (run->pfnHandler != nullptr) {
            EXPECT_TRUE(Reached(sites, "SetServiceStatus", "stop"));
        }
        if (pRule->bDisarms) {
            EXPECT_FALSE(Reached(sites, "DeviceIoControl", "eject"));
            EXPECT_FALSE(Reached(sites, "CreateProcessAsUserW", "second launch"));
        } else {
            if (site.phase != "eject") {
                EXPECT_TRUE(Reached(sites, "DeviceIoControl", "eject"));
            }
            if (site.phase != "second launch") {
                EXPECT_TRUE(Reached(sites, "CreateProcessAsUserW", "second launch"));
            }
        }
        Finish(*run);
    }
    Print("runtime", count);
    EXPECT_EQ(count.nFailable, count.nExercised);
}

} // namespace
