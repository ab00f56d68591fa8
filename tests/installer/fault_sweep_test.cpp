// Every platform call of a full Halvoren run made to fail, one at a time. A first run records the call
// sites the run reaches; then it runs again once per call site, with that call failing with an error
// code of its own, and each run is judged: it ends, the failure is reported with the message, colour
// and code the behaviour gives for it (or nothing where the failure is silent), every later step still
// runs and reports as before, the exit code stays 1, and every handle it opened was closed. /Status
// only reads: its runs share one machine, built once per scenario, and each must leave its devices,
// published packages and certificates as they were.
#include <gtest/gtest.h>

#include "console_log.h"
#include "driver_store.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "fault_injection.h"
#include "run_flow.h"
#include "test_certificates.h"
#include "test_devices.h"
#include "test_support.h"

#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

constexpr DWORD kFirstInjectedError = 7001; // each run gets its own code, so a message shows whose it is

// --- What a run shows -----------------------------------------------------------------------------

// The scenario's console is a recorder, so colours can be checked.
std::vector<std::wstring>& g_console = RecordedConsole();
std::wstring g_csProgramPath;

// The program's own path, as if Halvoren.exe ran from the scenario's folder.
DWORD WINAPI ProgramPath(HMODULE, LPWSTR pszPath, DWORD nSize) {
    const DWORD n = static_cast<DWORD>(g_csProgramPath.size());
    if (nSize <= n)
        return 0;
    wcscpy_s(pszPath, nSize, g_csProgramPath.c_str());
    return n;
}

// "Finished: 12 ms" varies from run to run.
template <typename S> S WithoutTime(S line) {
    using C = typename S::value_type;
    const C kFinished[] = {'F', 'i', 'n', 'i', 's', 'h', 'e', 'd', ':', ' ', 0};
    const size_t at = line.find(kFinished);
    if (at == S::npos)
        return line;
    size_t end = at + 10;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    return line.substr(0, at + 10) + S(1, C('#')) + line.substr(end);
}

// Each run makes its devices anew, so their instance and driver-key numbers differ from run to run.
std::wstring WithoutDeviceNumbers(const std::wstring& line) {
    static const std::wregex number(LR"(\\[0-9]{4}\b)");
    return std::regex_replace(line, number, L"\\#");
}
std::string WithoutDeviceNumbers(const std::string& line) {
    static const std::regex number(R"(\\[0-9]{4}\b)");
    return std::regex_replace(line, number, "\\#");
}

struct Outcome {
    int nExit = -1;
    std::vector<std::wstring> console;
    std::vector<std::string> log;
    std::vector<CallSite> sites;
    std::vector<std::pair<HeldKind, const void*>> stillOpen;
    std::vector<std::string> badCloses;
    std::map<HeldKind, int> opened;
    bool bFired = false;
    std::string stdoutText;     // what went to standard output instead of the console
    WORD wStartColor = 0;       // the console's colours at start-up, which every message restores
    std::string machineChanges; // what the run changed on the machine that its switch may not change
};

std::string Hex(DWORD dwCode) {
    char sz[16];
    snprintf(sz, sizeof(sz), "(0x%08lx)", static_cast<unsigned long>(dwCode));
    return sz;
}
std::wstring WHex(DWORD dwCode) {
    wchar_t sz[16];
    swprintf(sz, 16, L"(0x%08lx)", static_cast<unsigned long>(dwCode));
    return sz;
}
std::string Narrow(const std::wstring& s) {
    return Utf8(s);
}

// --- What a run should show -----------------------------------------------------------------------

struct ExpLine {
    std::wstring line;
    bool bOptional = false; // may be missing (an enumeration that stopped early)
};

enum class LogCheck {
    Same,           // the very same log lines
    Subset,         // no line that the run without a fault did not write
    Empty,          // logging is off: no line at all
    LosesNth,       // the n-th line (n = the call's occurrence) is lost, the others are written
    HasText,        // a line with the expected text (the failure's code) is there
    HasEitherText,  // a line with the expected text or with the other one
    SameOrHasText,  // the very same log lines, or a line with the expected text
    SameButOsCode,  // the same lines, except the one with the Windows identity codes
    AsFallback,     // the lines of the run without the driver-store library
    FallbackSubset, // no line that the run without the library did not write, but its announcement
};

struct Expect {
    int nExit = 1;
    std::vector<ExpLine> console;
    LogCheck log = LogCheck::Same;
    std::string logText;
    bool bOsCodeMayDiffer = false; // the Windows identity code in the console lines may differ
    std::string stdoutText = {};   // what goes to standard output instead of the console
    // Instead of console: what is wrong with the run's console lines, empty when nothing.
    std::function<std::string(const std::vector<std::wstring>&)> consoleCheck = {};
    std::string logTextOr = {}; // HasEitherText: the other text
};

struct Context {
    DWORD dwCode = 0;
    int nOccurrence = 0;
    const Outcome* pBase = nullptr;
    const Outcome* pFallback = nullptr; // same switch without the library (== pBase without it)
    std::vector<std::wstring> patterns; // removal patterns, lower case, in list order
    WORD wStartColor = 0;
    std::string function; // the failing call site's function, with what the call was for
};

using Line = const std::wstring&;

std::vector<ExpLine> From(const std::vector<std::wstring>& lines) {
    std::vector<ExpLine> out;
    for (Line l : lines)
        out.push_back({l});
    return out;
}
bool StartsWith(Line s, const wchar_t* p) {
    return s.rfind(p, 0) == 0;
}
bool Has(Line s, const std::wstring& p) {
    return s.find(p) != std::wstring::npos;
}
// Console text without its colour.
std::wstring Text(Line l) {
    return l.substr(l.find(L'|') + 1);
}
void Drop(std::vector<ExpLine>& lines, const std::function<bool(Line)>& pred) {
    std::vector<ExpLine> kept;
    for (const ExpLine& e : lines) {
        if (!pred(Text(e.line)))
            kept.push_back(e);
    }
    lines = kept;
}
void MayLose(std::vector<ExpLine>& lines, const std::function<bool(Line)>& pred) {
    for (ExpLine& e : lines)
        e.bOptional = e.bOptional || pred(Text(e.line));
}
// The n-th line (from 1) that pred picks becomes what make turns it into; false when there is none.
bool ReplaceNth(std::vector<ExpLine>& lines, const std::function<bool(Line)>& pred, int n,
                const std::function<std::wstring(Line)>& make) {
    for (ExpLine& e : lines) {
        if (pred(Text(e.line)) && --n == 0) {
            e.line = make(Text(e.line));
            return true;
        }
    }
    return false;
}
void InsertBefore(std::vector<ExpLine>& lines, const std::function<bool(Line)>& pred,
                  const std::wstring& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (pred(Text(lines[i].line))) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), {line});
            return;
        }
    }
    lines.push_back({L"(no line to put this before) " + line});
}
std::wstring Red(const std::wstring& text) {
    return L"12|" + text;
}
std::wstring Cyan(const std::wstring& text) {
    return L"11|" + text;
}
std::wstring WithResult(Line text, DWORD dwCode) {
    const size_t at = text.find(L"iResult=");
    const size_t end = text.find(L',', at);
    return Red(text.substr(0, at) + L"iResult=" + std::to_wstring(static_cast<int>(dwCode)) +
               text.substr(end));
}
bool IsCertificateLine(Line l) {
    return StartsWith(l, L"Added certificate to store:") || StartsWith(l, L"Cert. store handle closed:");
}
// The certificate store a call was for: "CertOpenStore(ROOT)" gives ROOT.
std::wstring StoreOf(const Context& c) {
    const size_t open = c.function.find('('), close = c.function.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return L"";
    return std::wstring(c.function.begin() + open + 1, c.function.begin() + close);
}
bool IsPackageResult(Line l) {
    return StartsWith(l, L"InstallDriverInf, ") || StartsWith(l, L"UninstallDriverInf, ");
}
std::wstring CacheLine(const std::wstring& windows, DWORD dwCode) {
    return Red(L"DeleteFile('" + windows + L"\\Inf\\INFCACHE.1')=FALSE " + ErrorText(dwCode) + WHex(dwCode));
}

Expect Unchanged(const Context& c) {
    return {1, From(c.pBase->console), LogCheck::Same, {}};
}
Expect LoggingOff(const Context& c) {
    return {1, From(c.pBase->console), LogCheck::Empty, {}};
}
Expect FrameworkFails(const Context&) {
    return {0, {{Cyan(L"Fatal Error: MFC initialization failed")}}, LogCheck::Empty, {}};
}
// The run without the driver-store library: it falls back to the setup API.
Expect AsWithoutLibrary(const Context& c) {
    return {1, From(c.pFallback->console), LogCheck::AsFallback, {}};
}
Expect NotLoaded(const Context& c) {
    Expect e{1, From(c.pFallback->console), LogCheck::HasText, "not loaded: "};
    e.logText += Utf8(ErrorText(c.dwCode)) + Hex(c.dwCode);
    ReplaceNth(
        e.console, [](Line l) { return StartsWith(l, L"Driver store: setup API (no DIFxAPI.dll in '"); }, 1,
        [&](Line l) {
            const std::wstring folder = l.substr(l.find(L'\'') + 1, l.rfind(L'\'') - l.find(L'\'') - 1);
            return Red(L"Driver store: setup API (DIFxAPI.dll in '" + folder + L"' not loaded: " +
                       ErrorText(c.dwCode) + WHex(c.dwCode) + L")");
        });
    return e;
}
Expect CertificateLinesLost(const Context& c, const std::function<bool(Line)>& lost) {
    Expect e{1, From(c.pBase->console), LogCheck::Subset, {}};
    Drop(e.console, lost);
    return e;
}

// The n-th console message (from 1) of the run without a fault.
std::wstring NthMessage(const Context& c) {
    return c.pBase->console.at(static_cast<size_t>(c.nOccurrence - 1));
}
std::vector<ExpLine> WithoutNth(const Context& c) {
    std::vector<ExpLine> lines = From(c.pBase->console);
    lines.erase(lines.begin() + (c.nOccurrence - 1));
    return lines;
}

// The read-only driver-store lookup of an uninstall can't be done: that package's result is the code
// (which package depends on where the call falls), everything else is as before.
Expect OnePackageResultIsTheCode(const Context& c) {
    Expect e{1, {}, LogCheck::HasText, "=" + std::to_string(c.dwCode)};
    const std::vector<std::wstring> base = c.pBase->console;
    const DWORD dwCode = c.dwCode;
    e.consoleCheck = [base, dwCode](const std::vector<std::wstring>& run) -> std::string {
        if (run.size() != base.size())
            return "not the same number of lines";
        int nChanged = 0;
        for (size_t i = 0; i < run.size(); ++i) {
            if (run[i] == base[i])
                continue;
            if (!IsPackageResult(Text(base[i])) || run[i] != WithResult(Text(base[i]), dwCode))
                return "a line other than one package result changed: " + Utf8(run[i]);
            ++nChanged;
        }
        return nChanged == 1 ? "" : "no package result carries the code";
    };
    return e;
}

// A published INF of the package's size can't be read: when nothing else was the package, one package
// result carries the code; when another copy was, the run is as before with one red line more that
// names the unreadable copy and the code (it may be the package too, and stays in the store).
Expect UnreadCopyNamedOrResultIsTheCode(const Context& c) {
    Expect e = OnePackageResultIsTheCode(c);
    e.log = LogCheck::HasEitherText;
    e.logTextOr = Hex(c.dwCode);
    const auto resultIsTheCode = e.consoleCheck;
    const std::vector<std::wstring> base = c.pBase->console;
    const std::wstring named = Red(L"Published copy '");
    const std::wstring tail = WHex(c.dwCode) + L", not uninstalled";
    e.consoleCheck = [=](const std::vector<std::wstring>& run) -> std::string {
        const std::string asResult = resultIsTheCode(run);
        if (asResult.empty())
            return "";
        std::vector<std::wstring> rest;
        int nNamed = 0;
        for (Line l : run) {
            const bool bNamed = StartsWith(l, named.c_str()) && l.size() >= tail.size() &&
                                l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
            nNamed += bNamed ? 1 : 0;
            if (!bNamed)
                rest.push_back(l);
        }
        if (nNamed == 1 && rest == base)
            return "";
        return asResult + ", and no single line names the unreadable copy";
    };
    return e;
}

// The search for a package's own name fails (a run's later searches; the first lists oem*.inf): the
// package is still found under its published oemN.inf name, and nothing changes, or it was only there
// under its own name, and one package result carries the code.
Expect OwnNameSearchFails(const Context& c) {
    Expect e = OnePackageResultIsTheCode(c);
    e.log = LogCheck::SameOrHasText;
    const auto resultIsTheCode = e.consoleCheck;
    const std::vector<std::wstring> base = c.pBase->console;
    e.consoleCheck = [=](const std::vector<std::wstring>& run) -> std::string {
        return run == base ? "" : resultIsTheCode(run);
    };
    return e;
}

// Whether a failing FindNextFileW ends the search for a package's own name rather than the listing of
// oem*.inf (a run's first search): that search has already listed the copy that matches, which is used.
bool EndsOwnNameSearch(const Context& c) {
    int nSearch = 0, nNext = 0;
    for (const CallSite& s : c.pBase->sites) {
        if (s.function == "FindFirstFileW")
            nSearch = s.occurrence;
        if (s.function == "FindNextFileW" && ++nNext == c.nOccurrence)
            break;
    }
    return nSearch > 1;
}

// /Status: report lines are those not indented after the driver-store announcement.
bool IsReportHead(Line l) {
    return !l.empty() && l[0] != L' ' && !StartsWith(l, L"Finished: ");
}

// A call of the report fails: a red line carries its code, every entry is still reported (the lines
// that are not indented are as many as before, fewer the lines a failure leaves nothing to say about),
// and the run ends as before.
Expect ReportLineIsRed(const Context& c, size_t nHeadsLost) {
    Expect e{1, {}, LogCheck::HasText, Hex(c.dwCode)};
    const std::vector<std::wstring> base = c.pBase->console;
    const std::wstring red = Red(L"");
    const std::wstring code = WHex(c.dwCode);
    e.consoleCheck = [base, red, code, nHeadsLost](const std::vector<std::wstring>& run) -> std::string {
        auto heads = [](const std::vector<std::wstring>& lines) {
            size_t n = 0;
            for (Line l : lines)
                n += IsReportHead(Text(l)) ? 1 : 0;
            return n;
        };
        bool bRed = false;
        for (Line l : run)
            bRed = bRed || (StartsWith(l, red.c_str()) && Has(l, code));
        if (!bRed)
            return "no red line with " + Utf8(code);
        if (heads(run) + nHeadsLost != heads(base))
            return "entries missing from the report";
        if (run.empty() || run.back() != base.back())
            return "the run did not end as before";
        return "";
    };
    return e;
}

// Without the program's folder the report has no certificate to look at, and says so.
Expect StatusWithoutProgramFolder(const Context& c) {
    Expect e{1, From(c.pFallback->console), LogCheck::HasText, "Certificate: program folder unknown"};
    ReplaceNth(
        e.console, [](Line l) { return StartsWith(l, L"Driver store:"); }, 1,
        [](Line) { return Cyan(L"Driver store: setup API (no DIFxAPI.dll in '')"); });
    Drop(e.console, [](Line l) { return StartsWith(l, L"Certificate"); });
    InsertBefore(
        e.console, [](Line l) { return StartsWith(l, L"Finished: "); },
        Red(L"Certificate: program folder unknown, no modemtest.cer"));
    return e;
}

struct Rule {
    const char* pszFunction;
    int nOccurrence; // 0: any call of the function
    std::function<Expect(const Context&)> expect;
};

const std::vector<Rule>& Rules() {
    static const std::vector<Rule> rules = {
        {"GetModuleHandleW", 0, FrameworkFails},
        {"GetCommandLineW", 0, FrameworkFails},
        // No program folder: no certificate file and no library can be found there.
        {"GetModuleFileNameW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pFallback->console), LogCheck::FallbackSubset, {}};
             Drop(e.console, IsCertificateLine);
             ReplaceNth(
                 e.console, [](Line l) { return StartsWith(l, L"Driver store:"); }, 1,
                 [](Line) { return Cyan(L"Driver store: setup API (no DIFxAPI.dll in '')"); });
             return e;
         }},
        // Not a console: the message goes to standard output as UTF-8 text, without colour.
        {"GetConsoleMode", 0,
         [](const Context& c) {
             Expect e{1, WithoutNth(c), LogCheck::Same, {}};
             e.stdoutText = Utf8(Text(NthMessage(c))) + "\r\n";
             return e;
         }},
        // The colour can't be set: the n-th message comes in the colours it found, those of start-up
        // that the message before restored. A failed restore has no visible effect.
        {"SetConsoleTextAttribute(colour)", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::Same, {}};
             ExpLine& line = e.console.at(static_cast<size_t>(c.nOccurrence - 1));
             line.line = std::to_wstring(c.wStartColor) + L"|" + Text(line.line);
             return e;
         }},
        {"SetConsoleTextAttribute(restore)", 0, Unchanged},
        // The console refuses the message: it is lost, and only it.
        {"WriteConsoleW", 0,
         [](const Context& c) {
             return Expect{1, WithoutNth(c), LogCheck::Same, {}};
         }},
        {"RegOpenKeyExW", 0, LoggingOff},
        {"RegQueryValueExW", 0, LoggingOff},
        {"RegCloseKey", 0, Unchanged},
        // The run's event goes to the event log alone: without it the console and the log stay as they are.
        {"RegisterEventSourceW", 0, Unchanged},
        {"ReportEventW", 0, Unchanged},
        {"DeregisterEventSource", 0, Unchanged},
        {"SHGetSpecialFolderPathW(documents)", 0, LoggingOff},
        {"SHCreateDirectoryExW", 0, LoggingOff},
        {"CreateFileW", 0,
         [](const Context& c) {
             return Expect{1, From(c.pBase->console), LogCheck::LosesNth, {}};
         }},
        {"CloseHandle", 0, Unchanged},
        // Only the short version data: the identity is classified from less (and may come out
        // different); nothing is reported.
        {"GetVersionExW", 0,
         [](const Context& c) {
             return Expect{1, From(c.pBase->console), LogCheck::SameButOsCode, {}, true};
         }},
        {"GetProcAddress(GetNativeSystemInfo)", 0,
         [](const Context& c) {
             return Expect{1, From(c.pBase->console), LogCheck::SameButOsCode, {}};
         }},
        // Windows 7 without its loader update: libraries keep the search path of SetDllDirectoryW("").
        {"GetProcAddress(SetDefaultDllDirectories)", 0, Unchanged},
        {"GetProcAddress(GetProductInfo)", 0,
         [](const Context& c) {
             return Expect{1, From(c.pBase->console), LogCheck::SameButOsCode, {}};
         }},
        {"DeleteFileW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, Hex(c.dwCode)};
             InsertBefore(
                 e.console, [](Line l) { return StartsWith(l, L"stInstINF.csINF="); },
                 CacheLine(WindowsFolder(), c.dwCode));
             return e;
         }},
        // Without the Windows folder the cache can't be named: reported like a failed deletion.
        {"SHGetSpecialFolderPathW(windows)", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, Hex(ERROR_PATH_NOT_FOUND)};
             InsertBefore(
                 e.console, [](Line l) { return StartsWith(l, L"stInstINF.csINF="); },
                 CacheLine(L"", ERROR_PATH_NOT_FOUND));
             return e;
         }},
        {"GetFileAttributesW(DIFxAPI.dll)", 0, AsWithoutLibrary},
        // A library that is there but can't be used: the setup API does the job, and the announcement
        // says why the library was not used.
        {"LoadLibraryExW", 0, NotLoaded},
        {"GetProcAddress(DIFXAPISetLogCallbackW)", 0, NotLoaded},
        {"GetProcAddress(DriverPackagePreinstallW)", 0, NotLoaded},
        {"GetProcAddress(DriverPackageUninstallW)", 0, NotLoaded},
        {"FreeLibrary", 0, Unchanged},
        // A package the library or the setup API refuses: its code is the entry's result; the library
        // reported nothing for it; the next entry runs.
        {"DriverPackagePreinstallW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, "=" + std::to_string(c.dwCode)};
             std::wstring inf;
             ReplaceNth(e.console, IsPackageResult, c.nOccurrence, [&](Line l) {
                 inf = l.substr(l.find(L"csINF='") + 7);
                 inf = inf.substr(0, inf.find(L'\''));
                 return WithResult(l, c.dwCode);
             });
             Drop(e.console, [&](Line l) { return StartsWith(l, L"LOG Event:") && Has(l, inf); });
             return e;
         }},
        {"SetupCopyOEMInfW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, "=" + std::to_string(c.dwCode)};
             ReplaceNth(e.console, IsPackageResult, c.nOccurrence,
                        [&](Line l) { return WithResult(l, c.dwCode); });
             return e;
         }},
        {"UpdateDriverForPlugAndPlayDevicesW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, Hex(c.dwCode)};
             ReplaceNth(
                 e.console, [](Line l) { return StartsWith(l, L"UpdateDriverForPlugAndPlayDevices('"); },
                 c.nOccurrence,
                 [&](Line l) {
                     return Red(l.substr(0, l.find(L"')=") + 3) + L"FALSE bUpdateNeedReboot'FALSE' " +
                                ErrorText(c.dwCode) + WHex(c.dwCode));
                 });
             return e;
         }},
        // The removal entry whose device list can't be had removes nothing; the next entry runs.
        {"SetupDiGetClassDevsW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, Hex(c.dwCode)};
             const std::wstring pattern = c.patterns.at(static_cast<size_t>(c.nOccurrence - 1));
             Drop(e.console, [&](Line l) { return StartsWith(l, L"Remove[") && Has(l, pattern); });
             return e;
         }},
        // The walk stops early, or a device's hardware ID can't be read: what it did not reach stays.
        {"SetupDiEnumDeviceInfo", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::Subset, {}};
             MayLose(e.console, [](Line l) { return StartsWith(l, L"Remove["); });
             return e;
         }},
        {"SetupDiGetDeviceRegistryPropertyW", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::Subset, {}};
             MayLose(e.console, [](Line l) { return StartsWith(l, L"Remove["); });
             return e;
         }},
        {"SetupDiCallClassInstaller", 0,
         [](const Context& c) {
             Expect e{1, From(c.pBase->console), LogCheck::HasText, Hex(c.dwCode)};
             ReplaceNth(
                 e.console, [](Line l) { return StartsWith(l, L"Remove["); }, c.nOccurrence,
                 [&](Line l) {
                     return Red(l.substr(0, l.find(L"]=") + 2) + L"'FALSE' " + ErrorText(c.dwCode) +
                                WHex(c.dwCode));
                 });
             return e;
         }},
        // Whether a removal needs a restart can't be read: nothing is said about it.
        {"SetupDiGetDeviceInstallParamsW", 0, Unchanged},
        {"SetupDiDestroyDeviceInfoList", 0, Unchanged},
        {"GetSystemWindowsDirectoryW", 0, OnePackageResultIsTheCode},
        {"FindFirstFileW", 0,
         [](const Context& c) {
             return c.nOccurrence > 1 ? OwnNameSearchFails(c) : OnePackageResultIsTheCode(c);
         }},
        {"FindNextFileW", 0,
         [](const Context& c) { return EndsOwnNameSearch(c) ? Unchanged(c) : OnePackageResultIsTheCode(c); }},
        {"CreateFileW(read)", 0, UnreadCopyNamedOrResultIsTheCode},
        {"ReadFile", 0, UnreadCopyNamedOrResultIsTheCode},
        {"GetFileType", 0, UnreadCopyNamedOrResultIsTheCode},
        {"FindClose", 0, Unchanged},
        // The driver folder given is full already: kept as given, nothing changes.
        {"GetFullPathNameW", 0, Unchanged},
        // Every certificate failure is silent; a failure at the first store leaves the second alone.
        {"CryptQueryObject", 0, [](const Context& c) { return CertificateLinesLost(c, IsCertificateLine); }},
        {"CertOpenStore", 0,
         [](const Context& c) {
             const std::wstring store = StoreOf(c);
             return CertificateLinesLost(c, [&](Line l) {
                 return IsCertificateLine(l) && l.size() > store.size() &&
                        l.compare(l.size() - store.size(), store.size(), store) == 0 &&
                        l[l.size() - store.size() - 1] == L':';
             });
         }},
        {"CertAddCertificateContextToStore", 0,
         [](const Context& c) {
             const std::wstring line = std::wstring(L"Added certificate to store:") + StoreOf(c);
             return CertificateLinesLost(c, [&](Line l) { return l == line; });
         }},
        {"CertCloseStore", 0,
         [](const Context& c) {
             const std::wstring line = std::wstring(L"Cert. store handle closed:") + StoreOf(c);
             return CertificateLinesLost(c, [&](Line l) { return l == line; });
         }},
    };
    return rules;
}

const Rule* FindRule(const CallSite& site) {
    // A driver-store uninstall that fails is judged like a preinstall that fails.
    std::string function = site.function;
    if (function == "DriverPackageUninstallW")
        function = "DriverPackagePreinstallW";
    if (function == "SetupUninstallOEMInfW")
        function = "SetupCopyOEMInfW";
    for (const Rule& r : Rules()) {
        if (function == r.pszFunction && (r.nOccurrence == 0 || r.nOccurrence == site.occurrence))
            return &r;
    }
    // A rule for the function alone covers the calls of every purpose that has none of its own (the
    // rule reads the purpose from the context: "CertOpenStore(ROOT)").
    const std::string alone = function.substr(0, function.find('('));
    for (const Rule& r : Rules()) {
        if (alone != function && alone == r.pszFunction && r.nOccurrence == 0)
            return &r;
    }
    return nullptr;
}

// A call made while /Status reports: closes are silent, the console, the log file and the library
// behave as in every run, and any other failure is a red line of the report.
Rule StatusRule(const CallSite& site) {
    static const std::set<std::string> closes = {
        "FindClose",   "CertCloseStore", "SetupDiDestroyDeviceInfoList",
        "RegCloseKey", "CloseHandle",    "FreeLibrary"};
    static const std::set<std::string> asEverywhere = {"GetFileAttributesW(DIFxAPI.dll)",
                                                       "LoadLibraryExW",
                                                       "GetConsoleMode",
                                                       "SetConsoleTextAttribute(colour)",
                                                       "SetConsoleTextAttribute(restore)",
                                                       "WriteConsoleW",
                                                       "CreateFileW",
                                                       "RegisterEventSourceW",
                                                       "ReportEventW",
                                                       "DeregisterEventSource"};
    const std::string& f = site.function;
    if (closes.count(f.substr(0, f.find('('))) != 0)
        return {"", 0, Unchanged};
    const bool bCertificateFile = f == "GetFileAttributesW(modemtest.cer)";
    if (asEverywhere.count(f) != 0 || f.rfind("GetProcAddress(", 0) == 0)
        return {"", 0, nullptr};
    if (f == "FindNextFileW")
        return {"", 0,
                [](const Context& c) { return EndsOwnNameSearch(c) ? Unchanged(c) : ReportLineIsRed(c, 0); }};
    // Without a certificate or its thumbprint there is nothing to look for in the two stores.
    const size_t nLost =
        bCertificateFile || f == "CryptQueryObject" || f == "CertGetCertificateContextProperty" ? 2 : 0;
    return {"", 0, [nLost](const Context& c) { return ReportLineIsRed(c, nLost); }};
}

std::wstring WithoutOsCode(std::wstring line) {
    const size_t at = line.find(L"nOsVer=");
    if (at == std::wstring::npos)
        return line;
    size_t end = at + 7;
    while (end < line.size() && iswdigit(line[end]))
        ++end;
    return line.substr(0, at + 7) + L"#" + line.substr(end);
}

// Matches a run's console lines against the expected ones, in order; optional lines may be missing.
bool ConsoleMatches(std::vector<ExpLine> expected, std::vector<std::wstring> lines, bool bOsCodeMayDiffer) {
    if (bOsCodeMayDiffer) {
        for (ExpLine& e : expected)
            e.line = WithoutOsCode(e.line);
        for (std::wstring& l : lines)
            l = WithoutOsCode(l);
    }
    size_t i = 0;
    for (const std::wstring& l : lines) {
        while (i < expected.size() && expected[i].bOptional && expected[i].line != l)
            ++i;
        if (i == expected.size() || expected[i].line != l)
            return false;
        ++i;
    }
    while (i < expected.size() && expected[i].bOptional)
        ++i;
    return i == expected.size();
}

// The log without the identity line, and with the version code in the result lines made alike.
std::vector<std::string> WithoutOsCodes(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& l : log) {
        if (l.find("g_nOsProduct") != std::string::npos)
            continue;
        const size_t at = l.find("nOsVer=");
        size_t end = at == std::string::npos ? at : at + 7;
        while (end != std::string::npos && end < l.size() && isdigit(static_cast<unsigned char>(l[end])))
            ++end;
        out.push_back(at == std::string::npos ? l : l.substr(0, at + 7) + "#" + l.substr(end));
    }
    return out;
}

std::string Joined(const std::vector<std::wstring>& lines) {
    std::string out;
    for (const std::wstring& l : lines)
        out += "  " + Narrow(l) + "\n";
    return out;
}
std::string Joined(const std::vector<ExpLine>& lines) {
    std::string out;
    for (const ExpLine& l : lines)
        out += (l.bOptional ? "? " : "  ") + Narrow(l.line) + "\n";
    return out;
}
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += "  " + l + "\n";
    return out;
}

void CheckLog(const Expect& e, const Context& c, const Outcome& run, const std::string& where) {
    const std::vector<std::string>& base = c.pBase->log;
    switch (e.log) {
    case LogCheck::Same:
        EXPECT_EQ(base, run.log) << where;
        break;
    case LogCheck::Subset: {
        std::multiset<std::string> known(base.begin(), base.end());
        for (const std::string& l : run.log) {
            auto at = known.find(l);
            EXPECT_TRUE(at != known.end())
                << where << ": a log line the run without a fault did not write: " << l;
            if (at != known.end())
                known.erase(at);
        }
        break;
    }
    case LogCheck::Empty:
        EXPECT_EQ(std::vector<std::string>{}, run.log) << where;
        break;
    case LogCheck::LosesNth: {
        std::vector<std::string> expected = base;
        if (c.nOccurrence >= 1 && static_cast<size_t>(c.nOccurrence) <= expected.size())
            expected.erase(expected.begin() + (c.nOccurrence - 1));
        EXPECT_EQ(expected, run.log) << where;
        break;
    }
    case LogCheck::HasText: {
        bool bFound = false;
        for (const std::string& l : run.log)
            bFound = bFound || l.find(e.logText) != std::string::npos;
        EXPECT_TRUE(bFound) << where << ": no log line with " << e.logText << "\n" << Joined(run.log);
        break;
    }
    case LogCheck::HasEitherText: {
        bool bFound = false;
        for (const std::string& l : run.log)
            bFound =
                bFound || l.find(e.logText) != std::string::npos || l.find(e.logTextOr) != std::string::npos;
        EXPECT_TRUE(bFound) << where << ": no log line with " << e.logText << " or " << e.logTextOr << "\n"
                            << Joined(run.log);
        break;
    }
    case LogCheck::SameOrHasText: {
        bool bFound = run.log == c.pBase->log;
        for (const std::string& l : run.log)
            bFound = bFound || l.find(e.logText) != std::string::npos;
        EXPECT_TRUE(bFound) << where << ": log neither as before nor with " << e.logText << "\n"
                            << Joined(run.log);
        break;
    }
    case LogCheck::SameButOsCode:
        EXPECT_EQ(WithoutOsCodes(base), WithoutOsCodes(run.log)) << where;
        break;
    case LogCheck::AsFallback:
        EXPECT_EQ(c.pFallback->log, run.log) << where;
        break;
    case LogCheck::FallbackSubset: {
        const std::set<std::string> known(c.pFallback->log.begin(), c.pFallback->log.end());
        for (const std::string& l : run.log) {
            EXPECT_TRUE(known.count(l) != 0 ||
                        l.find(") Driver store: setup API (no DIFxAPI.dll in '')") != std::string::npos)
                << where << ": a log line the run without the library did not write: " << l;
        }
        EXPECT_FALSE(run.log.empty()) << where;
        break;
    }
    }
}

void ExpectEverythingClosed(const Outcome& run, const std::string& where) {
    for (const auto& [kind, value] : run.stillOpen)
        ADD_FAILURE() << where << ": left open: " << HeldKindName(kind) << " " << value;
    EXPECT_EQ(std::vector<std::string>{}, run.badCloses) << where << ": closed without being open";
}

// Each switch changes only what it is for, also when a call fails (see MayChange).
void ExpectOnlyItsOwnChanges(const Outcome& run, const std::string& where) {
    EXPECT_EQ("", run.machineChanges) << where << ": changes the switch may not make";
}

std::string Describe(const CallSite& site) {
    return site.function + " #" + std::to_string(site.occurrence);
}

// --- The scenario ---------------------------------------------------------------------------------

// The thumbprint of examples/modemtest.cer, the key its copy has in a machine store.
constexpr char kThumbprint[] = "2260BE13679D633D9A6007A5477412BC9B52AFC0";

struct Scenario {
    const wchar_t* pszSwitch;
    bool bLibrary; // the driver-store library test double beside the program
    bool bRemovesDevices;
    bool bInstalled; // before the run: packages published, a device bound, the certificate in both stores
};

// What a switch that only reads must leave as it found it, one line per item: the ROOT devices and
// their drivers, the files of the INF folder (published packages, the INF cache) and the certificates
// of the machine's ROOT and TrustedPublisher stores.
std::set<std::string> MachineState() {
    std::set<std::string> items;
    for (const DEVICE_ROW& d : ListRootDevices(L""))
        items.insert("device " + Utf8(d.instanceId) + " " + Utf8(d.firstHardwareId) + " driver " +
                     Utf8(d.driverKey));
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((InfFolder() + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                const std::string content = ReadBytes(InfFolder() + L"\\" + fd.cFileName);
                items.insert("inf " + Utf8(fd.cFileName) + " " +
                             std::to_string(std::hash<std::string>{}(content)));
            }
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    // The stores keep each certificate as a key named by its thumbprint.
    for (const wchar_t* store : {L"ROOT", L"TrustedPublisher"}) {
        const std::wstring path =
            std::wstring(L"Software\\Microsoft\\SystemCertificates\\") + store + L"\\Certificates";
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
            continue;
        wchar_t szName[256];
        for (DWORD i = 0;; ++i) {
            DWORD nChars = 256;
            if (RegEnumKeyExW(hKey, i, szName, &nChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            items.insert("certificate " + Utf8(store) + " " + Utf8(szName));
        }
        RegCloseKey(hKey);
    }
    return items;
}

// The lines that differ between two machine states, "-" for gone and "+" for new; empty when none.
std::string Changes(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::string out;
    for (const std::string& item : before)
        out += after.count(item) == 0 ? "- " + item + "\n" : "";
    for (const std::string& item : after)
        out += before.count(item) == 0 ? "+ " + item + "\n" : "";
    return out;
}

class HalvorenSweep {
  public:
    explicit HalvorenSweep(const Scenario& s) : m_scenario(s), m_app(AppFixture::SaveLog::One) {
        m_tag = Unique(L"F");
        m_driver = m_dir / L"Driver";
        CreateDirectoryW(m_driver.c_str(), nullptr);
        m_hardwareIds = {L"HALVFI\\VID_" + m_tag + L"&PID_0001", L"HALVFI\\VID_" + m_tag + L"&PID_0002"};
        std::string inf = ReadBytes(FromUnixPath(EXAMPLES_DIR "/halvmdm.inf"));
        // The first package is for the scenario's first device, so that it can be bound.
        const std::string example = "HALVOREN\\VID_1A2B&PID_0001";
        for (size_t at = inf.find(example); at != std::string::npos; at = inf.find(example, at + 1))
            inf.replace(at, example.size(), Utf8(m_hardwareIds[0]));
        for (const wchar_t* name : {L"fault_a.inf", L"fault_b.inf"}) {
            // Packages of their own, so nothing another test put in the store is touched.
            const std::string content = inf + "; " + Utf8(m_dir.Path()) + " " + Utf8(name) + "\r\n";
            WriteBytes(m_driver + L"\\" + name, content);
            m_packages.push_back(content);
        }
        CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(), (m_dir / L"modemtest.cer").c_str(),
                  FALSE);
        m_patterns = {Lower(L"VID_" + m_tag + L"&PID_0001"), Lower(L"VID_" + m_tag + L"&PID_0002")};
        std::string ini = "[CONFIG]\r\nAPP=" + Utf8(m_app.Name()) + "\r\n";
        // /Status reads every family the same way: one of each kind keeps its sweep short.
        const bool bStatus = std::wstring(s.pszSwitch) == L"/Status";
        const std::vector<const char*> packageFamilies =
            bStatus ? std::vector<const char*>{"INF"}
                    : std::vector<const char*>{"INF", "UPDATE", "UPDATEMBN", "BULK"};
        const std::vector<const char*> deviceFamilies =
            bStatus ? std::vector<const char*>{"PIDVID"} : std::vector<const char*>{"PIDVID", "BULKPIDVID"};
        for (const char* family : packageFamilies) {
            for (int n = 0; n < 2; ++n) {
                ini += "[" + std::string(family) + "_" + std::to_string(n) + "]\r\nFILE=fault_" +
                       std::string(1, static_cast<char>('a' + n)) +
                       ".inf\r\nWHQL=FALSE\r\nNOUPDATE=FALSE\r\n" +
                       "PIDVID=" + Utf8(m_hardwareIds[static_cast<size_t>(n)]) + "\r\n";
            }
        }
        for (const char* family : deviceFamilies) {
            for (int n = 0; n < 2; ++n)
                ini += "[" + std::string(family) + "_" + std::to_string(n) +
                       "]\r\nPIDVID=" + Utf8(L"VID_" + m_tag + L"&PID_000" + std::to_wstring(n + 1)) +
                       "\r\nENUM=ROOT\r\n";
        }
        WriteBytes(m_driver + L"\\Install.ini", ini);
        g_csProgramPath = m_dir / L"Halvoren.exe";
    }

    ~HalvorenSweep() {
        m_devices.reset();
        RemovePublished();
        CertificateCopies(m_dir / L"modemtest.cer", L"ROOT", true);
        CertificateCopies(m_dir / L"modemtest.cer", L"TrustedPublisher", true);
    }

    void SetLibrary(bool bPresent) {
        const std::wstring dll = m_dir / L"DIFxAPI.dll";
        if (bPresent)
            CopyFileW(FromUnixPath(DIFX_DOUBLE).c_str(), dll.c_str(), FALSE);
        else
            DeleteFileW(dll.c_str());
    }

    Outcome Run(const std::vector<std::pair<CallSite, DWORD>>& faults) {
        // The machine is built anew only after a run that changed it; a run that failed before it
        // changed anything (and every run of a switch that only reads) leaves the next one the machine
        // as it was built, and only the log is reset.
        if (m_devices)
            ResetLog();
        else
            BuildMachine();
        Outcome out;
        const PLATFORM saved = g_Platform;
        {
            FaultInjector injector;
            // Standard output is a file for the run: a message that can't go to the console goes there.
            StdoutCapture stdoutFile;
            g_Platform.GetModuleFileNameW = ProgramPath;
            RecordConsole();
            injector.Install();
            for (const auto& [site, dwCode] : faults)
                injector.Arm(site, dwCode);
            g_console.clear();
            wchar_t szProgram[] = L"Halvoren.exe";
            std::wstring csSwitch = m_scenario.pszSwitch;
            std::wstring csDriver = m_driver;
            wchar_t* argv[] = {szProgram, csSwitch.data(), csDriver.data(), nullptr};
            out.nExit = HalvorenMain(3, argv);
            g_Platform = saved;
            for (const std::wstring& l : g_console)
                out.console.push_back(WithoutDeviceNumbers(WithoutTime(l)));
            out.sites = injector.Sites();
            out.stillOpen = injector.StillOpen();
            out.badCloses = injector.BadCloses();
            out.opened = injector.Opened();
            out.bFired = injector.Fired();
            out.stdoutText = WithoutDeviceNumbers(WithoutTime(stdoutFile.Text()));
            out.wStartColor = g_wConsoleAttr;
        }
        // A library that a failed FreeLibrary kept loaded would stay for the next run.
        UnloadDriverStoreLibrary();
        const std::string changes = Changes(m_machine, MachineState());
        out.machineChanges = NotItsOwn(changes);
        if (!changes.empty())
            m_devices.reset();
        // A message that ends in a line break leaves an empty line; one line per message is compared.
        for (const std::string& l : LogMessages(m_app.LogFile())) {
            if (!l.empty())
                out.log.push_back(WithoutDeviceNumbers(WithoutTime(l)));
        }
        return out;
    }

    const std::vector<std::wstring>& Patterns() const { return m_patterns; }

  private:
    // Every run starts from the same machine: an INF cache to delete, no log folder, no certificate
    // in the stores, none of the scenario's packages in the driver store; then the scenario's devices
    // and, for an installed machine, what /Install leaves.
    void BuildMachine() {
        m_devices.reset();
        WriteBytes(InfFolder() + L"\\INFCACHE.1", "cache");
        ResetLog();
        CertificateCopies(m_dir / L"modemtest.cer", L"ROOT", true);
        CertificateCopies(m_dir / L"modemtest.cer", L"TrustedPublisher", true);
        RemovePublished();
        m_devices.emplace();
        if (m_scenario.bRemovesDevices) {
            for (const std::wstring& id : m_hardwareIds)
                m_devices->Add({id});
        }
        if (m_scenario.bInstalled)
            Install();
        m_machine = MachineState();
    }
    // What a switch may change on the machine, item by item (a line of Changes): /Install publishes
    // the scenario's packages, binds its devices, adds the certificate to both stores and deletes the
    // INF cache; /Update and /UpdateMBN bind (which publishes the package); /Uninstall and
    // /RemoveBulk take the scenario's packages out and remove its devices; /Remove removes its
    // devices; /Status changes nothing. Nothing else on the machine, whatever call fails.
    bool MayChange(const std::string& change) const {
        const std::string sw = Narrow(m_scenario.pszSwitch);
        const bool bNew = change.rfind("+ ", 0) == 0;
        const std::string item = change.substr(2);
        const bool bOwnDevice = item.rfind("device ", 0) == 0 && item.find(Utf8(m_tag)) != std::string::npos;
        // An INF file's line ends with the hash of its content.
        const bool bInf = item.rfind("inf ", 0) == 0;
        const std::string hash = item.substr(item.rfind(' ') + 1);
        bool bOwnPackage = false;
        for (const std::string& content : m_packages)
            bOwnPackage = bOwnPackage || (bInf && hash == std::to_string(std::hash<std::string>{}(content)));
        const bool bCertificate = item == "certificate ROOT " + std::string(kThumbprint) ||
                                  item == "certificate TrustedPublisher " + std::string(kThumbprint);
        if (sw == "/Install")
            return bOwnDevice || (bNew && (bOwnPackage || bCertificate)) ||
                   (!bNew && item.rfind("inf INFCACHE.1 ", 0) == 0);
        if (sw == "/Update" || sw == "/UpdateMBN")
            return bOwnDevice || (bNew && bOwnPackage);
        if (sw == "/Uninstall" || sw == "/RemoveBulk")
            return !bNew && (bOwnDevice || bOwnPackage);
        if (sw == "/Remove")
            return !bNew && bOwnDevice;
        return false;
    }
    // The changes the switch may not make, one line each; empty when none.
    std::string NotItsOwn(const std::string& changes) const {
        std::string out;
        for (size_t at = 0; at < changes.size();) {
            size_t end = changes.find('\n', at);
            end = end == std::string::npos ? changes.size() : end;
            const std::string line = changes.substr(at, end - at);
            if (!line.empty() && !MayChange(line))
                out += line + "\n";
            at = end + 1;
        }
        return out;
    }
    void ResetLog() {
        DeleteTree(m_app.Folder());
        DeleteFileW((m_dir / L"difx_calls.txt").c_str());
    }
    // What /Install leaves, made with the real calls: the first package bound to the first device (which
    // publishes it), the second published alone, the certificate in both stores.
    void Install() {
        BOOL bReboot = FALSE;
        UpdateDriverForPlugAndPlayDevicesW(nullptr, m_hardwareIds[0].c_str(),
                                           (m_driver + L"\\fault_a.inf").c_str(), INSTALLFLAG_FORCE,
                                           &bReboot);
        SetupCopyOEMInfW((m_driver + L"\\fault_b.inf").c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr,
                         nullptr);
        AddCertificate(m_dir / L"modemtest.cer", L"ROOT");
        AddCertificate(m_dir / L"modemtest.cer", L"TrustedPublisher");
    }
    void RemovePublished() {
        const auto isPackage = [&](const std::string& content) {
            return std::find(m_packages.begin(), m_packages.end(), content) != m_packages.end();
        };
        for (const std::wstring& path : PublishedInfs(isPackage))
            DeleteFileW(path.c_str());
    }

    Scenario m_scenario;
    std::optional<TestDevices> m_devices;
    std::set<std::string> m_machine; // what the run found
    TempDir m_dir;
    AppFixture m_app;
    std::wstring m_tag, m_driver;
    std::vector<std::string> m_packages;
    std::vector<std::wstring> m_hardwareIds, m_patterns;
};

struct SweepCount {
    int nReached = 0, nFailable = 0, nExercised = 0, nOnlyOnFailure = 0;
    std::map<HeldKind, int> opened;
    std::set<std::string> onlyOnFailure; // the functions of those call sites
};

void SweepScenario(const Scenario& s) {
    const std::string name = Narrow(s.pszSwitch) + (s.bLibrary ? " with the library" : " with the setup API");
    NativeDriverStoreLibrary useTheFile;
    HalvorenSweep sweep(s);
    sweep.SetLibrary(false);
    sweep.Run({}); // settles what a first run in this prefix does once
    const Outcome fallback = sweep.Run({});
    sweep.SetLibrary(s.bLibrary);
    const Outcome base = s.bLibrary ? sweep.Run({}) : fallback;

    // /Status checks an installation; in both its scenarios something is missing (nothing installed,
    // or a device that the second package names has no driver), so it exits with 2, and so does every
    // run in which a call fails. Every other switch exits with 1.
    const bool bStatus = std::wstring(s.pszSwitch) == L"/Status";
    const int nRunExit = bStatus ? 2 : 1;
    // The run without a fault is sound itself.
    ASSERT_EQ(nRunExit, base.nExit) << name;
    ExpectEverythingClosed(base, name + ", no fault");
    ExpectOnlyItsOwnChanges(base, name + ", no fault");
    ASSERT_FALSE(base.log.empty()) << name << ": logging is on in the scenario";
    ASSERT_NE(std::wstring::npos, base.console.back().find(L"Finished: # ms")) << name;

    std::set<std::pair<std::string, int>> reached;
    for (const CallSite& site : base.sites)
        reached.insert({site.function, site.occurrence});

    SweepCount count;
    count.nReached = static_cast<int>(base.sites.size());
    count.opened = base.opened;
    // /Status begins its row by looking for the library; from there on the calls are the report's.
    size_t nReportStart = base.sites.size();
    for (size_t i = 0; bStatus && i < base.sites.size() && nReportStart == base.sites.size(); ++i) {
        if (base.sites[i].function == "GetFileAttributesW(DIFxAPI.dll)")
            nReportStart = i;
    }
    ASSERT_TRUE(!bStatus || nReportStart < base.sites.size()) << name;
    DWORD dwCode = kFirstInjectedError;
    for (size_t nSite = 0; nSite < base.sites.size(); ++nSite) {
        const CallSite& site = base.sites[nSite];
        if (!site.failable)
            continue;
        ++count.nFailable;
        const std::string where = name + ", " + Describe(site) + " fails";
        Rule stStatusRule{"", 0, nullptr};
        if (bStatus && nSite >= nReportStart)
            stStatusRule = StatusRule(site);
        else if (bStatus && site.function == "GetModuleFileNameW")
            stStatusRule = {"", 0, StatusWithoutProgramFolder};
        const Rule* pRule = stStatusRule.expect ? &stStatusRule : FindRule(site);
        if (pRule == nullptr) {
            ADD_FAILURE() << where << ": no rule says what this failure does";
            continue;
        }
        ++dwCode;
        const Outcome run = sweep.Run({{site, dwCode}});
        ++count.nExercised;
        const Context c{dwCode,           site.occurrence, &base,        &fallback,
                        sweep.Patterns(), run.wStartColor, site.function};
        const Expect e = pRule->expect(c);
        EXPECT_TRUE(run.bFired) << where << ": the call was not reached again";
        EXPECT_EQ(e.nExit == 1 ? nRunExit : e.nExit, run.nExit) << where;
        EXPECT_EQ(e.stdoutText, run.stdoutText) << where;
        if (e.consoleCheck)
            EXPECT_EQ("", e.consoleCheck(run.console)) << where << "\ngot:\n" << Joined(run.console);
        else
            EXPECT_TRUE(ConsoleMatches(e.console, run.console, e.bOsCodeMayDiffer))
                << where << "\nexpected:\n"
                << Joined(e.console) << "got:\n"
                << Joined(run.console);
        CheckLog(e, c, run, where);
        ExpectEverythingClosed(run, where);
        ExpectOnlyItsOwnChanges(run, where);

        // A call that only this failure leads to is made to fail as well, once.
        for (const CallSite& extra : run.sites) {
            if (!extra.failable || reached.count({extra.function, extra.occurrence}) != 0)
                continue;
            ++count.nOnlyOnFailure;
            count.onlyOnFailure.insert(extra.function);
            const std::string where2 = where + ", then " + Describe(extra) + " fails";
            const Outcome both = sweep.Run({{site, dwCode}, {extra, dwCode + 50000}});
            EXPECT_TRUE(both.bFired) << where2;
            EXPECT_TRUE(both.nExit == nRunExit || (e.nExit == 0 && both.nExit == 0)) << where2;
            ExpectEverythingClosed(both, where2);
            ExpectOnlyItsOwnChanges(both, where2);
        }
    }
    printf("%s: %d call sites reached, %d can fail, %d made to fail, %d more reached only after a failure "
           "and made to fail too; opened",
           name.c_str(), count.nReached, count.nFailable, count.nExercised, count.nOnlyOnFailure);
    for (const auto& [kind, n] : count.opened)
        printf(" %d %s;", n, HeldKindName(kind));
    printf(" reached only after a failure:");
    for (const std::string& f : count.onlyOnFailure)
        printf(" %s", f.c_str());
    printf("\n");
    fflush(stdout);
}

} // namespace

// The sweep reaches only what the fault layer wraps: it must wrap every entry of the table, also
// those added later.
TEST(FaultLayerTest, EveryEntryOfThePlatformTableIsWrapped) {
    static_assert(sizeof(PLATFORM) % sizeof(void*) == 0, "a table of function pointers only");
    const PLATFORM saved = g_Platform;
    PLATFORM filled = g_Platform;
    // The driver-store entries are empty until the library is loaded; stand-ins show they get wrapped.
    filled.DIFXAPISetLogCallbackW = [](DIFXAPILOGCALLBACK_W, PVOID) {};
    filled.DriverPackagePreinstallW = [](PCWSTR, DWORD) -> DWORD { return 0; };
    filled.DriverPackageUninstallW = [](PCWSTR, DWORD, PCINSTALLERINFO_W, BOOL*) -> DWORD { return 0; };
    g_Platform = filled;
    FaultInjector faults;
    faults.Install();
    void* apBefore[sizeof(PLATFORM) / sizeof(void*)];
    void* apAfter[sizeof(PLATFORM) / sizeof(void*)];
    memcpy(apBefore, &filled, sizeof(apBefore));
    memcpy(apAfter, &g_Platform, sizeof(apAfter));
    g_Platform = saved;
    for (size_t i = 0; i < sizeof(apBefore) / sizeof(apBefore[0]); ++i)
        EXPECT_NE(apBefore[i], apAfter[i]) << "entry " << i << " is not wrapped";
}

// Without the program's path there is no program folder: a certificate at the root of the current
// drive is not taken for the program's own.
TEST(FaultSweepCase, NoProgramFolderTakesNoCertificateFromTheDriveRoot) {
    HalvorenSweep sweep(Scenario{L"/Install", false, false, false});
    const std::wstring cer = FromUnixPath(EXAMPLES_DIR "/modemtest.cer");
    wchar_t szSaved[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, szSaved);
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
    ASSERT_TRUE(CopyFileW(cer.c_str(), L"C:\\modemtest.cer", FALSE));
    const Outcome with = sweep.Run({});
    const Outcome without =
        sweep.Run({{CallSite{"GetModuleFileNameW", 1, true, ""}, ERROR_INSUFFICIENT_BUFFER}});
    DeleteFileW(L"C:\\modemtest.cer");
    SetCurrentDirectoryW(szSaved);
    EXPECT_TRUE(without.bFired);
    EXPECT_EQ(0, CertificateCopies(cer, L"ROOT")) << "a certificate from the drive root was installed";
    EXPECT_EQ(0, CertificateCopies(cer, L"TrustedPublisher"));
    for (const std::wstring& l : without.console)
        EXPECT_FALSE(IsCertificateLine(Text(l))) << Narrow(l);
    size_t nAdded = 0;
    for (const std::wstring& l : with.console)
        nAdded += IsCertificateLine(Text(l)) ? 1 : 0;
    EXPECT_EQ(4u, nAdded) << "with its folder the run adds the certificate to both stores";
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailsOnceAndTheRunStaysSound) {
    SweepScenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Halvoren, FaultSweep,
    ::testing::Values(Scenario{L"/Install", true, false, false}, Scenario{L"/Install", false, false, false},
                      Scenario{L"/Uninstall", true, true, false}, Scenario{L"/Uninstall", false, true, false},
                      Scenario{L"/Uninstall", false, true, true}, Scenario{L"/Update", false, false, false},
                      Scenario{L"/UpdateMBN", false, false, false},
                      Scenario{L"/RemoveBulk", true, true, false},
                      Scenario{L"/RemoveBulk", false, true, false}, Scenario{L"/Remove", false, true, false},
                      Scenario{L"/Status", true, true, true}, Scenario{L"/Status", false, false, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        std::string n = Narrow(info.param.pszSwitch + 1);
        return n + (info.param.bLibrary ? "WithLibrary" : "WithSetupApi") +
               (info.param.bInstalled ? "Installed" : "");
    });
