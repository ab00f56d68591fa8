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
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr DWORD kFirstInjectedError = 7001; // each run gets its own code, so a message shows whose it is

// What a failing call site is expected to do to a run.
struct Rule {
    const char* pszFunction;
    const char* pszPhase;                 // null: any step
    int nOccurrence;                      // 0: any call of the function
    std::vector<const wchar_t*> failures; // failure lines the run adds, in order; %d is the injected code
    bool bSameCalls = false;              // silent and without consequence: the very same calls follow
    bool bDisarms = false;                // device monitoring never starts (runtime only)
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

bool IsFailureLine(const std::wstring& line) {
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

// Failure lines of a run that the run without a fault did not have.
std::vector<std::wstring> NewFailures(const std::vector<std::wstring>& lines,
                                      const std::vector<std::wstring>& baseline) {
    std::set<std::wstring> known(baseline.begin(), baseline.end());
    std::vector<std::wstring> added;
    for (const std::wstring& l : FailureLines(lines)) {
        if (!known.count(l))
            added.push_back(l);
    }
    return added;
}

std::vector<std::string> Functions(const std::vector<CallSite>& sites) {
    std::vector<std::string> names;
    for (const CallSite& s : sites)
        names.push_back(s.function);
    return names;
}

std::string Describe(const CallSite& site) {
    return site.function + " #" + std::to_string(site.occurrence) + " (" + site.phase + ")";
}

// Handles still open that the behaviour keeps for the life of the process.
bool KeptByDesign(HeldKind kind, const void* value) {
    return (kind == HeldKind::Event && value == g_hServiceRunningEvent) ||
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
    std::map<HeldKind, int> opened;
};

void Print(const char* pszScenario, const SweepCount& count) {
    printf("%s: %d call sites reached, %d can fail, %d made to fail", pszScenario, count.nReached,
           count.nFailable, count.nExercised);
    for (const auto& [kind, n] : count.opened)
        printf("; %d %s", n, HeldKindName(kind));
    printf("\n");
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

    CommandRun RunCommand(const wchar_t* pszSwitch, const CallSite* pFail, DWORD dwError,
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
        if (pFail != nullptr)
            faults.Arm(*pFail, dwError);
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
        CommandRun baseline = RunCommand(pszSwitch, nullptr, 0, baselineFaults);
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
            CommandRun run = RunCommand(pszSwitch, &site, dwError, faults);
            EXPECT_TRUE(faults.Fired());
            pCount->nExercised += faults.Fired();

            bool bFatal = pRule->failures.size() == 1 && pRule->failures[0] == kFatal;
            EXPECT_EQ(bFatal ? -1 : 0, run.nExit);
            EXPECT_EQ(bFatal ? "Fatal Error: MFC initialization failed\n" : "", run.output);
            std::vector<std::wstring> expected;
            for (const wchar_t* pszLine : pRule->failures) {
                if (!bFatal)
                    expected.push_back(WithCode(pszLine, dwError));
            }
            EXPECT_EQ(expected, NewFailures(run.lines, baselineFailures)) << JoinLines(run.lines);
            if (bFatal) {
                EXPECT_TRUE(run.lines.empty()) << "nothing runs after the framework failure";
            }
            if (pRule->bSameCalls) {
                EXPECT_EQ(Functions(baseline.sites), Functions(run.sites));
            }
            ExpectEverythingClosed(faults);
        }
    }

    std::wstring m_csOutPath;
};

const wchar_t kManagerFailure[] = L"ERROR: Failed to open the service control manager for the error(%d).";
const wchar_t kServiceFailure[] = L"ERROR: Failed to open the service for the error(%d).";

// Steps every command shares: the process start.
std::vector<Rule> StartRules(std::vector<Rule> rules) {
    const std::vector<Rule> start = {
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
             // Without its own path the program cannot register itself; it says so and opens nothing.
             {"GetModuleFileNameW",
              nullptr,
              0,
              {L"ERROR: The path of the program is too long for the command line of the service()."}},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"CreateServiceW", nullptr, 0, {L"ERROR: Failed to create the service for the error(%d)."}},
             {"ChangeServiceConfig2W", nullptr, 0, {}, true},
         })},
        {L"-uninstall",
         StartRules({
             {"GetModuleFileNameW", nullptr, 0, {}, true},
             {"OpenSCManagerW", nullptr, 0, {kManagerFailure}},
             {"OpenServiceW", nullptr, 0, {kServiceFailure}},
             {"DeleteService", nullptr, 0, {L"ERROR: Failed to delete the service for the error(%d)."}},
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
}

} // namespace
