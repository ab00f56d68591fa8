/*
 * Moves each INF entry of g_arInstINF into the driver store through the driver-store library, then
 * binds present devices to it with the setup API's update call. Each step's outcome goes to the
 * console, the trace log and EventNoteStep. A restart request from an update goes to
 * NoteRestartNeeded. InstallDriverInf relays the library's messages only while its own entry is
 * handled.
 */
#include "driver_install.h"
#include <setupapi.h>
#include <shlobj.h>
#include <newdev.h>
#include "console_log.h"
#include "driver_store.h"
#include "error_text.h"
#include "os_identity.h"
#include "platform.h"
#include "restart_notice.h"
#include "run_event.h"

namespace {
const wchar_t* TrueFalse(BOOL b) {
    return b ? L"TRUE" : L"FALSE";
}

// Rebinds the present devices with the entry's hardware ID to its INF; logs under the given name.
void UpdateDevices(const INST_INF& stInstINF, const wchar_t* pszOp, int nLine) {
    BOOL bUpdateNeedReboot = FALSE;
    // INSTALLFLAG_FORCE installs this INF's driver even when a present device already has a
    // better-matching one.
    const BOOL bOk = g_Platform.UpdateDriverForPlugAndPlayDevicesW(
        nullptr, stInstINF.csPIDVID.c_str(), stInstINF.csINF.c_str(), INSTALLFLAG_FORCE, &bUpdateNeedReboot);
    // Read straight after the call, before the restart note and the logging can change it.
    const DWORD dwCode = GetLastError();
    if (bUpdateNeedReboot)
        NoteRestartNeeded();
    const std::wstring csName = UpdateResultName(bOk, dwCode);
    PrintConsole(bOk ? COLOR_CYAN : COLOR_RED,
                 L"UpdateDriverForPlugAndPlayDevices('%s')=%s bUpdateNeedReboot'%s' %s(0x%08x)\r\n",
                 stInstINF.csPIDVID.c_str(), TrueFalse(bOk), TrueFalse(bUpdateNeedReboot), csName.c_str(),
                 dwCode);
    // No present device with the ID is no failure: the driver store has the package for when it comes.
    EventNoteStep(L"Devices " + stInstINF.csPIDVID, L"update to " + stInstINF.csINF,
                  bOk ? ERROR_SUCCESS : dwCode, !bOk && dwCode != ERROR_NO_SUCH_DEVINST);
    g_TraceLog.Trace(
        L"%s(%d) UpdateDriverForPlugAndPlayDevices('%s')=%s bUpdateNeedReboot'%s' %s(0x%08x)\r\n", pszOp,
        nLine, stInstINF.csPIDVID.c_str(), TrueFalse(bOk), TrueFalse(bUpdateNeedReboot), csName.c_str(),
        dwCode);
}
} // namespace

std::wstring UpdateResultName(BOOL bOk, DWORD dwCode) {
    if (bOk)
        return L"SUCCESS";
    // Codes the update call commonly reports get their constant names; any other code goes through
    // ErrorText.
    switch (dwCode) {
    case ERROR_FILE_NOT_FOUND:
        return L"ERROR_FILE_NOT_FOUND";
    case ERROR_NO_MORE_ITEMS:
        return L"ERROR_NO_MORE_ITEMS";
    case ERROR_INVALID_FLAGS:
        return L"ERROR_INVALID_FLAGS";
    case ERROR_NO_SUCH_DEVINST:
        return L"ERROR_NO_SUCH_DEVINST";
    case ERROR_IN_WOW64:
        return L"ERROR_IN_WOW64";
    default:
        return ErrorText(dwCode);
    }
}

DWORD PreinstallFlags(bool bWHQL, bool bPREINST) {
    // FORCE is always set. For example, WHQL false and PREINST true give 0x04 | 0x10 = 0x14, while
    // WHQL true and PREINST false give 0x04 | 0x01 = 0x05.
    DWORD dwFlags = DRIVER_PACKAGE_FORCE;
    if (!bWHQL)
        dwFlags |= DRIVER_PACKAGE_LEGACY_MODE;
    if (!bPREINST)
        dwFlags |= DRIVER_PACKAGE_REPAIR;
    return dwFlags;
}

int InstallDriver() {
    static const wchar_t kOp[] = L"InstallDriver";
    wchar_t szWindows[MAX_PATH] = {};
    // The call's result is not checked; the buffer's first character shows below whether a folder
    // came back.
    g_Platform.SHGetSpecialFolderPathW(nullptr, szWindows, CSIDL_WINDOWS, FALSE);
    // Without the Windows folder there is no cache path: nothing is deleted (a bare "\\Inf\\..." would
    // name a file on the current drive), and the failure is reported like a failed deletion.
    const std::wstring csCache = std::wstring(szWindows) + L"\\Inf\\INFCACHE.1";
    const bool bHaveFolder = szWindows[0] != L'\0';
    if (!bHaveFolder || !g_Platform.DeleteFileW(csCache.c_str())) {
        const DWORD dwCode = bHaveFolder ? GetLastError() : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
        const std::wstring csText = ErrorText(dwCode);
        g_TraceLog.Trace(L"%s(%d) DeleteFile('%s')=%s %s(0x%08x)", kOp, __LINE__, csCache.c_str(), L"FALSE",
                         csText.c_str(), dwCode);
        PrintConsole(COLOR_RED, L"DeleteFile('%s')=%s %s(0x%08x)\r\n", csCache.c_str(), L"FALSE",
                     csText.c_str(), dwCode);
    }
    g_TraceLog.Trace(L"%s(%d) Start!", kOp, __LINE__);
    for (size_t i = 0; i < g_arInstINF.size(); ++i) {
        // Each entry is copied and installed in list order. A failed entry does not stop the ones
        // after it, and its result is only logged.
        const INST_INF stEntry = g_arInstINF[i];
        const int iResult = static_cast<int>(InstallDriverInf(stEntry));
        g_TraceLog.Trace(L"%s(%d) InstallDriverInf, nOsVer=%d, iResult=%d, csINF='%s', iRequire=%d", kOp,
                         __LINE__, g_nOsVer, iResult, stEntry.csINF.c_str(), stEntry.iRequire);
        PrintConsole(COLOR_RED, L"InstallDriverInf, nOsVer=%d, iResult=%d, csINF='%s', iRequire=%d\r\n",
                     g_nOsVer, iResult, stEntry.csINF.c_str(), stEntry.iRequire);
    }
    g_TraceLog.Trace(L"%s(%d) End!", kOp, __LINE__);
    return 0;
}

DWORD InstallDriverInf(INST_INF stInstINF) {
    static const wchar_t kOp[] = L"InstallDriverInf";
    g_TraceLog.Trace(L"%s(%d) Start!", kOp, __LINE__);
    // Set here and cleared at the end, so library messages are relayed only during this entry's
    // steps.
    SetDriverStoreLogCallback(DifxLogCallback);
    const DWORD dwFlags = PreinstallFlags(stInstINF.bWHQL, stInstINF.bPREINST);
    PrintConsole(COLOR_GREEN, L"stInstINF.csINF=%s\r\n", stInstINF.csINF.c_str());
    PrintConsole(COLOR_RED, L"Please Wait...: preinstalling driver package.\r\n");
    // The device update below runs whatever the preinstall returns, and its outcome does not enter
    // the return value.
    const DWORD dwResult = PreinstallDriverPackage(stInstINF.csINF.c_str(), dwFlags);
    EventNoteStep(L"Package " + stInstINF.csINF, L"into the driver store", dwResult,
                  dwResult != ERROR_SUCCESS);
    if (!stInstINF.bNOUPDATE && !stInstINF.csPIDVID.empty())
        UpdateDevices(stInstINF, kOp, __LINE__);
    SetDriverStoreLogCallback(nullptr);
    g_TraceLog.Trace(L"%s(%d) End!", kOp, __LINE__);
    return dwResult;
}

void Update() {
    static const wchar_t kOp[] = L"Update";
    g_TraceLog.Trace(L"%s(%d)", kOp, __LINE__);
    // Every entry is updated here; NOUPDATE and an empty PIDVID are not consulted the way
    // InstallDriverInf consults them.
    for (size_t i = 0; i < g_arInstINF.size(); ++i)
        UpdateDevices(g_arInstINF[i], kOp, __LINE__);
}
