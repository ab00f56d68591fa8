#include "run_flow.h"
#include <windows.h>
#include "app_framework.h"
#include "certificate.h"
#include "driver_install.h"
#include "driver_remove.h"
#include "driver_status.h"
#include "driver_store.h"
#include "console_log.h"
#include "install_ini.h"
#include "os_identity.h"
#include "platform.h"
#include "restart_notice.h"
#include "run_event.h"
#include "text_rules.h"

std::wstring g_csDRVPath;

namespace {
const wchar_t kOp[] = L"wmain";

bool IsSwitch(const std::wstring& csPara, const wchar_t* pszSwitch) {
    return textrules::EqualsIgnoreAsciiCase({reinterpret_cast<const char16_t*>(csPara.data()), csPara.size()},
                                            reinterpret_cast<const char16_t*>(pszSwitch));
}

std::wstring ProgramFolder(int argc, wchar_t** argv) {
    HMODULE hModule = nullptr;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr)
        hModule = GetModuleHandleW(argv[0]);
    wchar_t szPath[MAX_PATH] = {};
    g_Platform.GetModuleFileNameW(hModule, szPath, MAX_PATH);
    szPath[MAX_PATH - 1] = L'\0';
    const wchar_t* pszLast = wcsrchr(szPath, L'\\');
    if (pszLast == nullptr)
        return {};
    return std::wstring(szPath, static_cast<size_t>(pszLast - szPath));
}

// The setup functions are documented to take full INF paths, and an elevated run may not start in
// the folder the user typed the path in: a relative driver folder is made full. One that can't be
// made full (or only longer than a path may be) is kept as given.
std::wstring FullFolder(const std::wstring& csFolder) {
    wchar_t szFull[MAX_PATH] = {};
    const DWORD n = g_Platform.GetFullPathNameW(csFolder.c_str(), MAX_PATH, szFull, nullptr);
    if (n == 0 || n >= MAX_PATH)
        return csFolder;
    return std::wstring(szFull, n);
}

// The rows that put packages into the driver store or take them out load the library (when the
// program's folder has it) and say which way is in use; the others never load it.
void UseDriverStore(const std::wstring& csProgramFolder) {
    LoadDriverStoreLibrary(csProgramFolder);
    AnnounceDriverStore(csProgramFolder);
}

// Exit codes of /Status: what /Install puts in place is all there, or some of it is missing or could
// not be read; of /RemoveCertificate: the certificate is in neither store now, or it may still be.
// Every other run exits with 1.
constexpr int kExitInPlace = 0;
constexpr int kExitNotInPlace = 2;
constexpr int kExitRun = 1;

// Runs the row of the first switch that matches and gives its exit code; false when none matches.
bool RunSwitch(const std::wstring& csPara, const std::wstring& csProgramFolder, int& nExit) {
    nExit = kExitRun;
    if (IsSwitch(csPara, L"/Install")) {
        ReadInfList(L"INF");
        // Without the program folder "\modemtest.cer" would name a file at the root of the current
        // drive: no certificate then, silently, as for a missing file.
        if (!csProgramFolder.empty())
            InstallTestCertificate((csProgramFolder + L"\\modemtest.cer").c_str());
        UseDriverStore(csProgramFolder);
        InstallDriver();
    } else if (IsSwitch(csPara, L"/Uninstall")) {
        ReadInfList(L"INF");
        UseDriverStore(csProgramFolder);
        UninstallDriver();
        ReadPidVidList(L"PIDVID");
        RemoveRegistry();
    } else if (IsSwitch(csPara, L"/Update")) {
        ReadInfList(L"UPDATE");
        Update();
    } else if (IsSwitch(csPara, L"/UpdateMBN")) {
        ReadInfList(L"UPDATEMBN");
        Update();
    } else if (IsSwitch(csPara, L"/RemoveBulk")) {
        ReadInfList(L"BULK");
        UseDriverStore(csProgramFolder);
        UninstallDriver();
        ReadPidVidList(L"BULKPIDVID");
        RemoveRegistry();
    } else if (IsSwitch(csPara, L"/Remove")) {
        ReadPidVidList(L"PIDVID");
        RemoveRegistry();
    } else if (IsSwitch(csPara, L"/RemoveCertificate")) {
        // The certificate /Install added, found by the thumbprint of the file beside the program.
        bool bGone = false;
        if (csProgramFolder.empty())
            PrintConsole(COLOR_RED,
                         L"Certificate: program folder unknown, no modemtest.cer, nothing removed\r\n");
        else
            bGone = RemoveTestCertificate((csProgramFolder + L"\\modemtest.cer").c_str());
        nExit = bGone ? kExitInPlace : kExitNotInPlace;
    } else if (IsSwitch(csPara, L"/Status")) {
        // Says which way the store would be reached, as the install switches do; the report itself
        // calls nothing of the library, so it is let go at once.
        UseDriverStore(csProgramFolder);
        UnloadDriverStoreLibrary();
        nExit = ReportStatus(csProgramFolder) ? kExitInPlace : kExitNotInPlace;
    } else {
        return false;
    }
    return true;
}
} // namespace

int HalvorenMain(int argc, wchar_t** argv) {
    RestrictLibrarySearch();
    if (!InitAppFramework(g_Platform.GetModuleHandleW(nullptr), nullptr, g_Platform.GetCommandLineW(), 0)) {
        PrintConsole(COLOR_CYAN, L"Fatal Error: MFC initialization failed\r\n");
        return 0;
    }

    g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO csbi = {};
    GetConsoleScreenBufferInfo(g_hConsole, &csbi);
    g_wConsoleAttr = csbi.wAttributes;

    std::wstring csPara;
    g_csDRVPath.clear();
    if (argc > 1 && argv[1] != nullptr)
        csPara = argv[1];
    if (argc > 2 && argv[2] != nullptr && argv[2][0] != L'\0')
        g_csDRVPath = FullFolder(argv[2]);

    const std::wstring csProgramFolder = ProgramFolder(argc, argv);
    if (g_csDRVPath.empty())
        g_csDRVPath = csProgramFolder + L"\\Driver";
    PrintConsole(COLOR_CYAN, L"g_csDRVPath'%s'\r\n", g_csDRVPath.c_str());
    EventRunBegin(csPara, g_csDRVPath);

    const DWORD dwStart = GetTickCount();
    int nExit = kExitRun;
    RUN_END eEnd = RUN_END::Done;
    if (!ReadIniConfig()) {
        eEnd = RUN_END::WrongIni;
        PrintConsole(COLOR_CYAN, L"Wrong INI\r\n");
        g_TraceLog.Trace(L"%s(%d) Wrong INI", kOp, __LINE__);
    } else {
        // /Status is what setups and monitoring run to check a machine: it changes nothing, also not
        // while the log is set up.
        g_TraceLog.Init(g_LogPath.c_str(), IsSwitch(csPara, L"/Status")
                                               ? COMMONLIB::CTraceLog::Access::ReadOnly
                                               : COMMONLIB::CTraceLog::Access::Full);
        PrintConsole(COLOR_CYAN, L"g_LogPath'%s'\r\n", g_LogPath.c_str());
        g_TraceLog.Trace(L"[%s(%d)] g_csDRVPath'%s' csPara'%s' g_LogPath'%s'", kOp, __LINE__,
                         g_csDRVPath.c_str(), csPara.c_str(), g_LogPath.c_str());
        GetOsIdentity(g_nOsVer, g_nOsProduct, g_nBits);
        g_TraceLog.Trace(L"[%s(%d)] g_nOsVer = '%d' g_nOsProduct = '%d' g_nBits = '%d'\r\n", kOp, __LINE__,
                         g_nOsVer, g_nOsProduct, g_nBits);
        ResetDriverStoreAnnouncement();
        ResetRestartNeeded();
        const bool bKnown = RunSwitch(csPara, csProgramFolder, nExit);
        UnloadDriverStoreLibrary();
        ReportRestartNeeded();
        if (bKnown && IsSwitch(csPara, L"/Status"))
            eEnd = nExit == kExitInPlace ? RUN_END::StatusInPlace : RUN_END::StatusNotInPlace;
        if (!bKnown) {
            eEnd = RUN_END::UnknownSwitch;
            PrintConsole(
                COLOR_CYAN,
                L"/Install\r\n/Uninstall\r\n/Update\r\n/UpdateMBN\r\n/RemoveBulk\r\n/Remove\r\n/Status\r\n"
                L"/RemoveCertificate\r\n");
            g_TraceLog.Trace(L"%s(%d) Wrong INI", kOp, __LINE__);
        }
    }

    const DWORD dwElapsed = GetTickCount() - dwStart;
    PrintConsole(COLOR_CYAN, L"Finished: %d ms\r\n", static_cast<int>(dwElapsed));
    g_TraceLog.Trace(L"[%s(%d)] Finished: %d ms", kOp, __LINE__, static_cast<int>(dwElapsed));
    EventReportRun(eEnd);
    return nExit;
}
