#include <gtest/gtest.h>
#include "app_framework.h"
#include "platform.h"
#include "run_flow.h"
#include "test_support.h"

namespace {
// Replaces the platform table for one test and puts the real one back afterwards.
struct PlatformScope {
    PLATFORM saved = g_Platform;
    ~PlatformScope() { g_Platform = saved; }
};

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
        EXPECT_EQ(0, HalvorenMain(2, argv)) << c.name;
        EXPECT_EQ("Fatal Error: MFC initialization failed\r\n", out.Text()) << c.name;
    }
}

TEST(RunFlow, FrameworkKeepsModuleAndCommandLine) {
    wchar_t cmd[] = L"Halvoren.exe /Remove";
    ASSERT_TRUE(InitAppFramework(GetModuleHandleW(nullptr), nullptr, cmd, 0));
    EXPECT_EQ(GetModuleHandleW(nullptr), g_App.hInstance);
    EXPECT_STREQ(cmd, g_App.pszCmdLine);
    EXPECT_FALSE(InitAppFramework(nullptr, nullptr, cmd, 0));
    EXPECT_EQ(nullptr, g_App.hInstance);
}
