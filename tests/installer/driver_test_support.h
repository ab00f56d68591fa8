#pragma once
// Fakes for the platform table entries of the driver operations, recording what was asked of them.
#include <windows.h>
#include <string>
#include <vector>
#include "platform.h"
#include "test_support.h"

namespace testsupport {

// Replaces the platform table for one test and puts the one before back afterwards.
struct PlatformScope {
    PLATFORM saved = g_Platform;
    ~PlatformScope() { g_Platform = saved; }
};

// The console as a recorder, through the table's console entries, so that colours can be checked:
// each message as "colour|text", without its closing line break. RecordConsole() installs it and
// empties the record; with bSkipDefault, text written in the console's own colour is left out.
std::vector<std::wstring>& RecordedConsole();
void RecordConsole(bool bSkipDefault = false);

// One recorded call to a driver-store or device-update entry.
struct CALL {
    std::wstring name; // "SetLog", "Preinstall", "Uninstall", "Update"
    std::wstring text; // INF path, or hardware ID for "Update"
    DWORD dwFlags = 0;
    bool bCallbackSet = false; // whether a log callback was registered at the time
};

// A driver-store library stand-in and a device update with chosen results, installed in the
// platform table for the fixture's lifetime.
class FakeDriverStack {
  public:
    FakeDriverStack();
    ~FakeDriverStack();
    FakeDriverStack(const FakeDriverStack&) = delete;
    FakeDriverStack& operator=(const FakeDriverStack&) = delete;

    std::vector<CALL> calls;
    DWORD dwPreinstallResult = ERROR_SUCCESS;
    DWORD dwUninstallResult = ERROR_SUCCESS;
    BOOL bUninstallReboot = FALSE; // what the uninstall says about a restart
    BOOL bUpdateOk = TRUE;
    DWORD dwUpdateLastError = ERROR_SUCCESS;
    BOOL bUpdateReboot = FALSE;
    // Events the library reports through the registered callback during each preinstall/uninstall.
    std::vector<std::pair<DWORD, std::wstring>> events;

    static FakeDriverStack* current;
    DIFXAPILOGCALLBACK_W callback = nullptr;

  private:
    PlatformScope m_scope;
};

} // namespace testsupport
