/*
 * Tests how HalvorenMain starts a run and how the program gets its system functions through the
 * g_Platform table. A test swaps single entries of that table for recording or failing fakes.
 * PlatformScope copies the whole table first and writes it back when the scope ends. The fakes
 * record into globals that each case clears before its run, and the start-up check compares only
 * the first calls recorded, in order. The last two tests call DefaultPlatform and
 * LoadSystemLibrary directly, without running the program.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "app_framework.h"
#include "platform.h"
#include "run_flow.h"
#include "test_support.h"

namespace {
// Replaces the platform table for one test and puts the real one back afterwards.
struct PlatformScope {
    // A copy of the whole struct, so the destructor restores every entry a test changed, also when
    // an ASSERT returns early from inside the scope.
    PLATFORM saved = g_Platform;
    ~PlatformScope() { g_Platform = saved; }
};

// Sets a last error as a failed lookup would, so code that reads GetLastError after the null sees
// a failure code.
HMODULE WINAPI NoModule(LPCWSTR) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}
LPWSTR WINAPI NoCommandLine() {
    return nullptr;
}
} // namespace

TEST(RunFlow, FrameworkFailureEndsTheRunWithExitCodeZero) {
    const struct {
        const char* name;
        bool noModule;
        bool noCommandLine;
    } cases[] = {{"no module handle", true, false}, {"no command line", false, true}};
    // The scope lives in the loop body, so the first case's fake is gone before the second case
    // installs its own.
    for (const auto& c : cases) {
        PlatformScope scope;
        if (c.noModule)
            g_Platform.GetModuleHandleW = NoModule;
        if (c.noCommandLine)
            g_Platform.GetCommandLineW = NoCommandLine;
        testsupport::StdoutCapture out;
        wchar_t arg0[] = L"Halvoren.exe";
        wchar_t arg1[] = L"/Install";
        wchar_t* argv[] = {arg0, arg1, nullptr};
        // Even a failed start gives exit code 0, and the expected console text includes its CRLF.
        EXPECT_EQ(0, HalvorenMain(2, argv)) << c.name;
        EXPECT_EQ("Fatal Error: MFC initialization failed\r\n", out.Text()) << c.name;
    }
}

TEST(RunFlow, FrameworkKeepsModuleAndCommandLine) {
    wchar_t cmd[] = L"Halvoren.exe /Remove";
    ASSERT_TRUE(InitAppFramework(GetModuleHandleW(nullptr), nullptr, cmd, 0));
    EXPECT_EQ(GetModuleHandleW(nullptr), g_App.hInstance);
    EXPECT_STREQ(cmd, g_App.pszCmdLine);
    // A failed start with a null module handle clears g_App.hInstance rather than keeping the
    // handle from the earlier call.
    EXPECT_FALSE(InitAppFramework(nullptr, nullptr, cmd, 0));
    EXPECT_EQ(nullptr, g_App.hInstance);
}

namespace {
// The calls at the start of a run, in order, as the platform table sees them.
std::vector<std::string> g_startCalls;
// The flags the fake SetDefaultDllDirectories received; each case resets it to 0, so 0 afterwards
// means the fake was never called.
DWORD g_dwDefaultDirectories = 0;
FARPROC g_pfnDefaultDirectories = nullptr; // what the fake lookup answers for SetDefaultDllDirectories

// Records every lookup by name; names other than SetDefaultDllDirectories go to the real
// GetProcAddress, so the rest of the run still works.
FARPROC WINAPI RecordingProcAddress(HMODULE hModule, LPCSTR pszName) {
    g_startCalls.push_back(std::string("GetProcAddress(") + pszName + ")");
    if (strcmp(pszName, "SetDefaultDllDirectories") != 0)
        return GetProcAddress(hModule, pszName);
    // The call must be looked up in kernel32.dll.
    EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), hModule);
    return g_pfnDefaultDirectories;
}
BOOL WINAPI RecordingDefaultDirectories(DWORD dwFlags) {
    g_startCalls.push_back("SetDefaultDllDirectories");
    g_dwDefaultDirectories = dwFlags;
    return TRUE;
}
HMODULE WINAPI RecordingModuleHandle(LPCWSTR pszName) {
    g_startCalls.push_back("GetModuleHandleW");
    return GetModuleHandleW(pszName);
}
} // namespace

// Before anything else of a run, libraries by name are limited to the system folder, where the system
// has the call for it (Windows 7 without its loader update has not: the run goes on).
TEST(RunFlow, LibrariesComeOnlyFromTheSystemFolderFromTheFirstCallOn) {
    const struct {
        const char* name;
        FARPROC pfnFound;
        std::vector<std::string> calls;
    } cases[] = {
        {"the system has the call",
         reinterpret_cast<FARPROC>(reinterpret_cast<void*>(RecordingDefaultDirectories)),
         {"GetProcAddress(SetDefaultDllDirectories)", "SetDefaultDllDirectories", "GetModuleHandleW"}},
        {"the system lacks it", nullptr, {"GetProcAddress(SetDefaultDllDirectories)", "GetModuleHandleW"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformScope scope;
        g_startCalls.clear();
        g_dwDefaultDirectories = 0;
        // Null makes the program behave as on a system without the call; the fake pointer makes it
        // call RecordingDefaultDirectories.
        g_pfnDefaultDirectories = c.pfnFound;
        g_Platform.GetProcAddress = RecordingProcAddress;
        g_Platform.GetModuleHandleW = RecordingModuleHandle;
        testsupport::StdoutCapture out;
        wchar_t arg0[] = L"Halvoren.exe";
        // With /Nothing and a folder that does not exist, the run ends with exit code 1 and "Wrong
        // INI" in both cases; only the calls made before that are checked.
        wchar_t arg1[] = L"/Nothing";
        wchar_t arg2[] = L"C:\\no such folder";
        wchar_t* argv[] = {arg0, arg1, arg2, nullptr};
        EXPECT_EQ(1, HalvorenMain(3, argv)) << "the run goes on either way";
        // The run makes more calls after these, so only a prefix of the recording, as long as the
        // expected list, is compared.
        ASSERT_GE(g_startCalls.size(), c.calls.size());
        EXPECT_EQ(c.calls,
                  std::vector<std::string>(g_startCalls.begin(), g_startCalls.begin() + c.calls.size()));
        EXPECT_EQ(c.pfnFound != nullptr ? DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32} : 0u, g_dwDefaultDirectories);
        EXPECT_NE(std::string::npos, out.Text().find("Wrong INI")) << out.Text();
    }
}

// The libraries that are not KnownDLLs are not in the import table: the table takes their functions
// from the copies in System32.
TEST(SystemLibraries, TheTableTakesTheirFunctionsFromSystem32) {
    wchar_t szSystem[MAX_PATH] = {};
    ASSERT_NE(0u, GetSystemDirectoryW(szSystem, MAX_PATH));
    // Entries are compared by address with what each DLL loaded from System32 exports.
    const PLATFORM table = DefaultPlatform();
    const struct {
        const wchar_t* dll;
        const char* name;
        void* entry;
    } cases[] = {
        {L"newdev.dll", "UpdateDriverForPlugAndPlayDevicesW",
         reinterpret_cast<void*>(table.UpdateDriverForPlugAndPlayDevicesW)},
        {L"cfgmgr32.dll", "CM_Get_DevNode_Status", reinterpret_cast<void*>(table.CM_Get_DevNode_Status)},
        {L"crypt32.dll", "CryptQueryObject", reinterpret_cast<void*>(table.CryptQueryObject)},
        {L"crypt32.dll", "CertOpenStore", reinterpret_cast<void*>(table.CertOpenStore)},
        {L"crypt32.dll", "CertFreeCRLContext", reinterpret_cast<void*>(table.CertFreeCRLContext)},
    };
    for (const auto& c : cases) {
        // GetModuleHandleW loads nothing, so the DLL must already be in the process; the path
        // check then shows which copy it is.
        const HMODULE hModule = GetModuleHandleW(c.dll);
        ASSERT_NE(nullptr, hModule) << testsupport::Utf8(c.dll);
        wchar_t szPath[MAX_PATH] = {};
        GetModuleFileNameW(hModule, szPath, MAX_PATH);
        EXPECT_EQ(0, _wcsicmp((std::wstring(szSystem) + L"\\" + c.dll).c_str(), szPath))
            << testsupport::Utf8(szPath);
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(hModule, c.name)), c.entry) << c.name;
    }
}

// Where Windows does not know LOAD_LIBRARY_SEARCH_SYSTEM32 (Windows 7 without KB2533623 answers
// ERROR_INVALID_PARAMETER), the library is loaded by its full System32 path; no other failure leads
// to a second attempt.
TEST(SystemLibraries, WithoutTheSearchFlagTheFullSystem32PathIsLoaded) {
    // These are statics because the lambda captures nothing and can reach its state only through
    // them.
    static std::vector<std::pair<std::wstring, DWORD>> s_calls;
    static DWORD s_dwFirstError;
    auto fake = [](LPCWSTR pszName, HANDLE, DWORD dwFlags) -> HMODULE {
        s_calls.push_back({pszName, dwFlags});
        // Any call with the search flag fails with the chosen error; any other call succeeds with
        // a made-up non-null handle that is compared only by identity.
        if (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
            SetLastError(s_dwFirstError);
            return nullptr;
        }
        return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000));
    };
    wchar_t szSystem[MAX_PATH] = {};
    GetSystemDirectoryW(szSystem, MAX_PATH);

    s_calls.clear();
    // ERROR_INVALID_PARAMETER leads to a second call with the full path, e.g.
    // C:\Windows\system32\newdev.dll when that is the system folder, and
    // LOAD_WITH_ALTERED_SEARCH_PATH.
    s_dwFirstError = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000)),
              LoadSystemLibrary(L"newdev.dll", fake));
    ASSERT_EQ(2u, s_calls.size());
    EXPECT_EQ(std::wstring(L"newdev.dll"), s_calls[0].first);
    EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), s_calls[0].second);
    EXPECT_EQ(std::wstring(szSystem) + L"\\newdev.dll", s_calls[1].first);
    EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH), s_calls[1].second);

    s_calls.clear();
    // Any other first error, here ERROR_MOD_NOT_FOUND, makes LoadSystemLibrary return null after
    // one call.
    s_dwFirstError = ERROR_MOD_NOT_FOUND;
    EXPECT_EQ(nullptr, LoadSystemLibrary(L"newdev.dll", fake));
    EXPECT_EQ(1u, s_calls.size()) << "only the missing flag leads to the full path";
}
