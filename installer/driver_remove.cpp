/*
 * Takes the driver packages listed in g_arInstINF out of the driver store, and removes device
 * nodes listed in g_arDevPVGUID through the setup API's class installer. UninstallDriver shares
 * one PublishedPackages lookup across all entries, and relays the library's messages only around
 * each uninstall. RemoveDriver walks the devices under an enumerator and matches each by its
 * hardware ID. It removes matches one by one and collects restart requests from both the device
 * and the set. Results go to the console, the trace log and EventNoteStep.
 */
#include "driver_remove.h"
#include <setupapi.h>
#include <string>
#include "console_log.h"
#include "driver_store.h"
#include "error_text.h"
#include "os_identity.h"
#include "platform.h"
#include "restart_notice.h"
#include "run_event.h"
#include "text_rules.h"

namespace {
// Byte size of the hardware-ID buffer, which is 1024 wide characters.
constexpr DWORD kHardwareIdBytes = 2048;

// The restart flags of a device's install parameters (or of the set's, with null); 0 also when they
// can't be read.
DWORD RestartFlags(HDEVINFO hDevInfo, SP_DEVINFO_DATA* pDevInfo) {
    SP_DEVINSTALL_PARAMS_W stParams = {};
    stParams.cbSize = sizeof(stParams);
    if (!g_Platform.SetupDiGetDeviceInstallParamsW(hDevInfo, pDevInfo, &stParams))
        return 0;
    // Only the two restart bits are kept, so any other install flag reads as no restart.
    return stParams.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART);
}

std::u16string_view U16(const wchar_t* psz, size_t n) {
    // Reinterprets the UTF-16 wchar_t data of Windows as char16_t for the textrules helpers,
    // without copying; the view lives only as long as the source buffer.
    return {reinterpret_cast<const char16_t*>(psz), n};
}
// The pointer is valid only while s lives.
const wchar_t* W(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}
} // namespace

int UninstallDriver() {
    static const wchar_t kOp[] = L"UninstallDriver";
    static const wchar_t kInfOp[] = L"UninstallDriverInf";
    g_TraceLog.Trace(L"%s(%d) Start!", kOp, __LINE__);
    PublishedPackages store; // the setup API's lookups, shared by the entries
    for (size_t i = 0; i < g_arInstINF.size(); ++i) {
        const INST_INF stEntry = g_arInstINF[i];
        g_TraceLog.Trace(L"%s(%d) Start!", kInfOp, __LINE__);
        BOOL bNeedReboot = FALSE;
        SetDriverStoreLogCallback(DifxLogCallback);
        // SILENT, FORCE and DELETE_FILES combine to 0x02 | 0x04 | 0x20 = 0x26.
        const int iResult = static_cast<int>(UninstallDriverPackage(
            stEntry.csINF.c_str(), DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_FORCE | DRIVER_PACKAGE_DELETE_FILES,
            &bNeedReboot, store));
        SetDriverStoreLogCallback(nullptr);
        // A package that is not in the store has nothing to take out.
        EventNoteStep(L"Package " + stEntry.csINF, L"out of the driver store", static_cast<DWORD>(iResult),
                      iResult != 0 && static_cast<DWORD>(iResult) != ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE);
        g_TraceLog.Trace(L"%s(%d) End!", kInfOp, __LINE__);
        g_TraceLog.Trace(L"%s(%d) UninstallDriverInf=%d '%s'", kOp, __LINE__, iResult, stEntry.csINF.c_str());
        PrintConsole(COLOR_RED, L"UninstallDriverInf, nOsVer=%d, iResult=%d, csINF='%s', iRequire=%d\r\n",
                     g_nOsVer, iResult, stEntry.csINF.c_str(), stEntry.iRequire);
        // The restart is noted per entry and changes neither iResult nor the 0 the function
        // returns.
        if (bNeedReboot) {
            NoteRestartNeeded();
            g_TraceLog.Trace(L"%s(%d) UninstallDriverInf '%s' needs a restart to finish", kOp, __LINE__,
                             stEntry.csINF.c_str());
            PrintConsole(COLOR_RED, L"UninstallDriverInf, csINF='%s' needs a restart to finish\r\n",
                         stEntry.csINF.c_str());
        }
    }
    g_TraceLog.Trace(L"%s(%d) End!", kOp, __LINE__);
    return 0;
}

void RemoveRegistry() {
    static const wchar_t kOp[] = L"RemoveRegistry";
    g_TraceLog.Trace(L"%s(%d)", kOp, __LINE__);
    for (size_t i = 0; i < g_arDevPVGUID.size(); ++i) {
        // Each enumerator entry is handled independently; its result is only logged.
        const int iResult = RemoveDriver(g_arDevPVGUID[i]);
        g_TraceLog.Trace(L"%s(%d) RemoveDriver=%d", kOp, __LINE__, iResult);
    }
}

bool RemoveDriverMatches(std::u16string_view csHardwareIds, std::u16string_view csPattern) {
    // Receives the hardware-ID text and the pattern RemoveDriver builds with
    // textrules::AsciiLower; the comparison itself is left to the textrules helpers.
    return textrules::ContainsIgnoreAsciiCase(textrules::FirstOfMultiString(csHardwareIds), csPattern);
}

int RemoveDriver(DEV_PVGUID stDev) {
    static const wchar_t kOp[] = L"RemoveDriver";
    g_TraceLog.Trace(L"%s(%d)", kOp, __LINE__);
    // DIGCF_ALLCLASSES without DIGCF_PRESENT lists devices of every class under the csENUM
    // enumerator, including ones not connected now.
    HDEVINFO hDevInfo =
        g_Platform.SetupDiGetClassDevsW(nullptr, stDev.csENUM.c_str(), nullptr, DIGCF_ALLCLASSES);
    if (hDevInfo == INVALID_HANDLE_VALUE) {
        const DWORD dwCode = GetLastError();
        g_TraceLog.Trace(L"%s(%d) DeviceInfoSet==INVALID_HANDLE_VALUE %s(0x%08x)", kOp, __LINE__,
                         ErrorText(dwCode).c_str(), dwCode);
        EventNoteStep(L"Devices " + stDev.csPIDVID + L" under " + stDev.csENUM, L"device list", dwCode, true);
        return 1;
    }
    const std::u16string csPattern =
        textrules::AsciiLower(U16(stDev.csPIDVID.c_str(), stDev.csPIDVID.size()));

    SP_DEVINFO_DATA stDevInfo = {};
    stDevInfo.cbSize = sizeof(stDevInfo);
    // The class installer may mark the restart on the set instead of the device; the set's mark, once
    // there, stays, so it is put down to the removal after which it first appears.
    bool bSetRestartSeen = false;
    for (DWORD dwIndex = 0; g_Platform.SetupDiEnumDeviceInfo(hDevInfo, dwIndex, &stDevInfo); ++dwIndex) {
        // Declared inside the loop, so it starts zeroed for each device; a failed property read
        // leaves it empty.
        wchar_t szHardwareId[kHardwareIdBytes / sizeof(wchar_t)] = {};
        // One character short of the buffer, so the list always ends in a null we put there.
        g_Platform.SetupDiGetDeviceRegistryPropertyW(hDevInfo, &stDevInfo, SPDRP_HARDWAREID, nullptr,
                                                     reinterpret_cast<BYTE*>(szHardwareId),
                                                     kHardwareIdBytes - sizeof(wchar_t), nullptr);
        // wcsnlen stops at the first null of the multi-string. From a list such as ID1, null, ID2,
        // null, null, only ID1 reaches the match.
        const std::u16string_view csIds = U16(szHardwareId, wcsnlen(szHardwareId, std::size(szHardwareId)));
        if (!RemoveDriverMatches(csIds, csPattern))
            continue;
        const std::u16string csFirst = textrules::AsciiLower(textrules::FirstOfMultiString(csIds));
        const BOOL bOk = g_Platform.SetupDiCallClassInstaller(DIF_REMOVE, hDevInfo, &stDevInfo);
        // Read before ErrorText and the log calls can change it; it is logged on success as well.
        const DWORD dwCode = GetLastError();
        const std::wstring csText = ErrorText(dwCode);
        const wchar_t* pszOk = bOk ? L"TRUE" : L"FALSE";
        g_TraceLog.Trace(L"%s(%d) Remove[%s]='%s' %s(0x%08x)", kOp, __LINE__, W(csFirst), pszOk,
                         csText.c_str(), dwCode);
        PrintConsole(bOk ? COLOR_CYAN : COLOR_RED, L"Remove[%s]='%s' %s(0x%08x)\r\n", W(csFirst), pszOk,
                     csText.c_str(), dwCode);
        EventNoteStep(std::wstring(L"Device ") + W(csFirst), L"removal", bOk ? ERROR_SUCCESS : dwCode, !bOk);
        const bool bDeviceRestart = RestartFlags(hDevInfo, &stDevInfo) != 0;
        // For devices A, B and C where the set's mark first appears after B's removal, B is
        // reported for it and C only for its own flags.
        const bool bSetRestart = !bSetRestartSeen && RestartFlags(hDevInfo, nullptr) != 0;
        bSetRestartSeen = bSetRestartSeen || bSetRestart;
        if (bDeviceRestart || bSetRestart) {
            NoteRestartNeeded();
            g_TraceLog.Trace(L"%s(%d) Remove[%s] needs a restart to finish", kOp, __LINE__, W(csFirst));
            PrintConsole(COLOR_RED, L"Remove[%s] needs a restart to finish\r\n", W(csFirst));
        }
    }
    // The loop ends when SetupDiEnumDeviceInfo fails, and that failure's last error decides the
    // result: 1 only when it is 0. A list that can't be made returns 1 earlier.
    const DWORD dwEnd = GetLastError();
    g_Platform.SetupDiDestroyDeviceInfoList(hDevInfo);
    return dwEnd == 0 ? 1 : 0;
}
