// The installed Senquill.exe against a simulated modem on a real device stack: the modem is a
// kernel-mode bus driver (tests/modem_device) that Wine's PnP manager loads; its CD-ROM child
// answers and records the service's pass-through requests and switches the modem to network mode.
// Each scenario is checked from outside: the driver's records, the service's state, the registry,
// and the browser stand-in that Wine's "start" of a URL runs.
//
// Run by run_modem_scenarios, which gives these tests a Wine prefix of their own and a browser
// stand-in, and makes the modem's host name resolve where it can.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <winioctl.h>
#include <setupapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "modem_sim_control.h"
#include "on_wine.h"
#include "service_harness.h"

namespace {

using namespace harness;

static_assert(sizeof(MODEM_SIM_RECORD) == 304, "the driver's record layout");

constexpr ULONG kModemCdrom = MODEM_SIM_CHILD_BIT(MODEM_SIM_MODEM_CDROM);
constexpr ULONG kForeignCdrom = MODEM_SIM_CHILD_BIT(MODEM_SIM_FOREIGN_CDROM);
constexpr ULONG kNetwork = MODEM_SIM_CHILD_BIT(MODEM_SIM_MODEM_NETWORK);
constexpr ULONG kDuringRequest = MODEM_SIM_SWITCH_DURING_REQUEST;
constexpr LONGLONG kTicksPerMs = 10000; // FILETIME units
constexpr DWORD kFollowUpMs = 15000;    // the service's wait before its follow-up eject
constexpr DWORD kLaunchPauseMs = 5000;  // the service's pause before it looks for a user session
constexpr wchar_t kBrandKey[] = L"SOFTWARE\\Wow6432Node\\Tolvane";

bool HostResolves() {
    const char* psz = getenv("MODEM_HOST_RESOLVES");
    return psz != nullptr && psz[0] == '1';
}

LONGLONG Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<LONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Polls until the condition holds; false on time-out.
bool WaitUntil(const std::function<bool()>& condition, DWORD dwTimeoutMs) {
    for (DWORD waited = 0;; waited += 50) {
        if (condition())
            return true;
        if (waited >= dwTimeoutMs)
            return false;
        Sleep(50);
    }
}

// Runs a program to its end: its full exit code, and its output where asked for.
DWORD ExitCodeOf(const std::wstring& exe, const std::wstring& args, std::string* pOutput = nullptr) {
    RunResult result = RunProgram(exe, args);
    if (pOutput != nullptr)
        *pOutput = result.output;
    return result.dwExitCode;
}

// --- the simulated modem's control device --------------------------------------------------------

class ModemSim {
  public:
    static bool Control(DWORD dwCode, const void* pIn, DWORD cbIn, void* pOut = nullptr, DWORD cbOut = 0) {
        HANDLE h = CreateFileW(MODEM_SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        DWORD dwReturned = 0;
        BOOL bOk =
            DeviceIoControl(h, dwCode, const_cast<void*>(pIn), cbIn, pOut, cbOut, &dwReturned, nullptr);
        CloseHandle(h);
        return bOk != FALSE;
    }
    static bool Plug(ULONG bits) { return Control(IOCTL_MODEM_SIM_PLUG, &bits, sizeof(bits)); }
    static bool Unplug() { return Control(IOCTL_MODEM_SIM_UNPLUG, nullptr, 0); }
    static bool Switching(bool bOn) {
        ULONG on = bOn;
        return Control(IOCTL_MODEM_SIM_SET_SWITCHING, &on, sizeof(on));
    }
    static bool Clear() { return Control(IOCTL_MODEM_SIM_CLEAR, nullptr, 0); }
    // The driver's state now; all zero when it can't be read.
    static MODEM_SIM_STATE Read() {
        MODEM_SIM_STATE state = {};
        if (!Control(IOCTL_MODEM_SIM_READ, nullptr, 0, &state, sizeof(state)))
            memset(&state, 0, sizeof(state));
        return state;
    }
};

// The request the service must send: 44-byte 32-bit header, no data, sense area at 80, START STOP
// UNIT with the markers, in a 100-byte buffer.
std::vector<BYTE> ExpectedRequest(BYTE m1, BYTE m2) {
    std::vector<BYTE> b(100, 0);
    b[0] = 44;  // Length
    b[6] = 6;   // CdbLength
    b[7] = 18;  // SenseInfoLength
    b[8] = 2;   // DataIn: unspecified
    b[16] = 30; // TimeOutValue
    b[20] = 44; // DataBufferOffset
    b[24] = 80; // SenseInfoOffset
    const BYTE cdb[] = {0x1B, 0x01, m1, m2, 0x02, 0x00};
    memcpy(&b[28], cdb, sizeof(cdb));
    return b;
}

std::vector<BYTE> InBytes(const MODEM_SIM_RECORD& r) {
    return std::vector<BYTE>(r.in, r.in + std::min<ULONG>(r.inLength, MODEM_SIM_RECORD_BYTES));
}

// --- the service, as the control manager sees it -------------------------------------------------

HKEY OpenBrandKey(bool bCreate) {
    HKEY hKey = nullptr;
    LONG r = bCreate
                 ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBrandKey, 0, nullptr, 0,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &hKey, nullptr)
                 : RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBrandKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &hKey);
    return r == ERROR_SUCCESS ? hKey : nullptr;
}

bool FlagExists() {
    HKEY hKey = OpenBrandKey(false);
    if (hKey == nullptr)
        return false;
    bool bExists =
        RegQueryValueExW(hKey, L"FirstTimeReboot", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(hKey);
    return bExists;
}

// --- the service's own log, switched on for these runs --------------------------------------------

std::string ServiceLog() {
    std::ifstream file(LogPath().c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool LogHas(const std::string& text) {
    return ServiceLog().find(text) != std::string::npos;
}

// The lines of the service's log with this message.
std::vector<LogLine> LinesWith(const std::wstring& message) {
    std::vector<LogLine> found;
    for (const LogLine& l : ParseLogFile(ServiceLog())) {
        if (l.message == message)
            found.push_back(l);
    }
    return found;
}

// --- the browser stand-in's record: one line "<Unix time in ns> <arguments>" per start ----------

struct BrowserStart {
    LONGLONG time; // FILETIME units
    std::string arguments;
};

std::vector<BrowserStart> BrowserStarts() {
    std::vector<BrowserStart> starts;
    const char* psz = getenv("MODEM_BROWSER_RECORD");
    if (psz == nullptr)
        return starts;
    std::ifstream file(WinPath(psz).c_str());
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        long long ns = 0;
        BrowserStart start;
        if (!(fields >> ns))
            continue;
        std::getline(fields >> std::ws, start.arguments);
        start.time = ns / 100 + 116444736000000000LL; // Unix epoch in FILETIME units
        starts.push_back(start);
    }
    return starts;
}

void ForgetBrowserStarts() {
    const char* psz = getenv("MODEM_BROWSER_RECORD");
    if (psz != nullptr)
        DeleteFileW(WinPath(psz).c_str());
}

// --- fixture ------------------------------------------------------------------------------------

const std::wstring kModemSimDir = WinPath(MODEM_SIM_DIR);
const std::wstring kModemSimCtl = kModemSimDir + L"\\modem_sim_ctl.exe";

class ModemE2eTest : public ::testing::Test {
  protected:
    static std::wstring s_folder, s_senquill, s_bridge;
    static bool s_bInstalled;

    static void SetUpTestSuite() {
        RemoveService();
        ExitCodeOf(kModemSimCtl, L"remove");
        std::string output;
        s_bInstalled = ExitCodeOf(kModemSimCtl, L"install \"" + kModemSimDir + L"\"", &output) == 0;
        const DWORD dwOne = 1;
        SetSaveLog(&dwOne); // the service's own account of each run, for the checks it alone can show
        if (!s_bInstalled)
            printf("modem_sim_ctl install: %s\n", output.c_str());
        // The service is installed from a folder whose name has blanks, as a setup would put it.
        wchar_t szTemp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, szTemp);
        s_folder = std::wstring(szTemp) + L"Tolvane Modem Service";
        CreateDirectoryW(s_folder.c_str(), nullptr);
        s_senquill = s_folder + L"\\Senquill.exe";
        s_bridge = s_folder + L"\\Senquill bridged.exe";
        CopyFileW(WinPath(SENQUILL_EXE).c_str(), s_senquill.c_str(), FALSE);
        CopyFileW(WinPath(SENQUILL_BRIDGE_EXE).c_str(), s_bridge.c_str(), FALSE);
    }

    static void TearDownTestSuite() {
        RemoveService();
        std::string output;
        ExitCodeOf(kModemSimCtl, L"remove", &output);
        printf("modem_sim_ctl remove:\n%s", output.c_str());
        SetSaveLog(nullptr);
        DeleteFileW(LogPath().c_str());
        DeleteFileW(s_senquill.c_str());
        DeleteFileW(s_bridge.c_str());
        RemoveDirectoryW(s_folder.c_str());
    }

    void SetUp() override {
        ASSERT_TRUE(s_bInstalled) << "the simulated modem's driver did not install";
        RemoveService();
        ResetModem();
        ASSERT_TRUE(ModemSim::Switching(true));
        ASSERT_TRUE(ModemSim::Clear());
        DeleteFlag();
        ForgetBrowserStarts();
        DeleteFileW(LogPath().c_str());
    }

    void TearDown() override {
        RemoveService();
        ResetModem();
        DeleteFlag();
    }

    // Unplugged, and the entries its children left in the device list removed.
    static void ResetModem() {
        ModemSim::Unplug();
        WaitUntil([] { return ModemSim::Read().present == 0; }, 5000);
        ExitCodeOf(kModemSimCtl, L"forget");
    }

    static void DeleteFlag() {
        HKEY hKey = OpenBrandKey(false);
        if (hKey != nullptr) {
            RegDeleteValueW(hKey, L"FirstTimeReboot");
            RegCloseKey(hKey);
        }
    }

    static void PlugAndWait(ULONG bits) {
        ASSERT_TRUE(ModemSim::Plug(bits));
        ASSERT_TRUE(WaitUntil([bits] { return (ModemSim::Read().started & bits) == bits; }, 10000))
            << "the children's interfaces never came up";
    }

    // -install from the folder with blanks and -begin; waits for SERVICE_RUNNING.
    static void StartService(const std::wstring& exe) {
        ASSERT_EQ(0u, ExitCodeOf(exe, L"-install"));
        ASSERT_EQ(0u, ExitCodeOf(exe, L"-begin"));
        ASSERT_TRUE(WaitUntil([] { return QueryState().dwState == SERVICE_RUNNING; }, 15000));
    }

    // Still running; -end stops it and the process exits with 0; -uninstall removes it.
    static void StopService(const std::wstring& exe) {
        ServiceState state = QueryState();
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state.dwState);
        HANDLE hProcess =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, state.dwProcessId);
        EXPECT_NE(nullptr, hProcess);
        EXPECT_EQ(0u, ExitCodeOf(exe, L"-end"));
        EXPECT_TRUE(WaitUntil([] { return QueryState().dwState == SERVICE_STOPPED; }, 30000));
        if (hProcess != nullptr) {
            // The process ends right after the service reports itself stopped.
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 30000));
            DWORD dwExit = 0xDEADBEEF;
            GetExitCodeProcess(hProcess, &dwExit);
            EXPECT_EQ(0u, dwExit);
            CloseHandle(hProcess);
        }
        EXPECT_EQ(0u, ExitCodeOf(exe, L"-uninstall"));
    }

    // Waits for the n-th recorded request; returns the state then.
    static MODEM_SIM_STATE WaitForRequests(ULONG n, DWORD dwTimeoutMs) {
        WaitUntil([n] { return ModemSim::Read().total >= n; }, dwTimeoutMs);
        return ModemSim::Read();
    }

    // Waits until the start-up detection is over: the service's init thread, which sends the
    // start-up eject and its follow-up, if any, has ended. Its thread is the one that wrote
    // "Q Init the service" in the service's log.
    static void WaitPastFollowUp() {
        const DWORD dwService = QueryState().dwProcessId;
        DWORD dwInitThread = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const LogLine& l : LinesWith(L"ACTION: Q Init the service.")) {
                    if (l.dwProcessId == dwService)
                        dwInitThread = l.dwThreadId;
                }
                return dwInitThread != 0;
            },
            15000))
            << ServiceLog();
        HANDLE hThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, dwInitThread);
        if (hThread == nullptr)
            return; // ended, and its id not given again
        if (GetProcessIdOfThread(hThread) == dwService) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, kFollowUpMs + 60000))
                << "the start-up detection never ended";
        }
        CloseHandle(hThread);
    }
};
std::wstring ModemE2eTest::s_folder, ModemE2eTest::s_senquill, ModemE2eTest::s_bridge;
bool ModemE2eTest::s_bInstalled = false;

// --- scenarios with the shipped program -----------------------------------------------------------
// Names ending in _CdromIdCarriesTheModemsIds: the simulated CD-ROM's own instance ID carries the
// modem's VID and PID, since Wine gives a child no parent (CM_Get_Parent fails) at which the service
// would find them on a real USB stack.

TEST_F(ModemE2eTest,
       ModemPluggedInBeforeTheServiceStartsIsEjectedOnceAndSwitches_CdromIdCarriesTheModemsIds) {
    PlugAndWait(kModemCdrom);
    StartService(s_senquill);

    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total) << "the start-up detection sends one request";
    MODEM_SIM_RECORD first = state.records[0];
    EXPECT_EQ(static_cast<ULONG>(MODEM_SIM_MODEM_CDROM), first.target);
    EXPECT_EQ(1u, first.caller32) << "the service is a 32-bit process";
    EXPECT_EQ(0x4D004u, first.ioctl) << "IOCTL_SCSI_PASS_THROUGH";
    EXPECT_EQ(100u, first.inLength);
    EXPECT_EQ(100u, first.outLength);
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), InBytes(first));
    EXPECT_EQ(0, first.status);
    EXPECT_EQ(1u, first.switched);
    EXPECT_TRUE(WaitUntil([] { return ModemSim::Read().started == kNetwork; }, 5000))
        << "the CD-ROM left and the network interface came";

    // The follow-up finds no CD-ROM to open, so nothing more reaches the modem.
    WaitPastFollowUp();
    EXPECT_EQ(1u, ModemSim::Read().total);
    EXPECT_TRUE(LogHas(
        "ACTION: Eject the CDROM(\\\\?\\USBSTOR#CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00#VID_3A9C&PID_B710&0#"
        "{53f56308-b6bf-11d0-94f2-00a0c91efb8b})."))
        << ServiceLog();
    EXPECT_TRUE(LogHas("ERROR: Failed to CreateFile for CdromHandle.")) << "the follow-up's open failed";
    StopService(s_senquill);
}

TEST_F(ModemE2eTest, FirstTimeRebootFlagSendsOneFlaggedRequestAndIsDeleted_CdromIdCarriesTheModemsIds) {
    HKEY hKey = OpenBrandKey(true);
    ASSERT_NE(nullptr, hKey);
    DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, L"FirstTimeReboot", 0, REG_DWORD,
                                            reinterpret_cast<BYTE*>(&one), sizeof(one)));
    RegCloseKey(hKey);
    // A modem that stays a CD-ROM, so that a follow-up, were one sent, would arrive.
    ASSERT_TRUE(ModemSim::Switching(false));
    PlugAndWait(kModemCdrom);
    StartService(s_senquill);

    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total);
    MODEM_SIM_RECORD first = state.records[0];
    EXPECT_EQ(ExpectedRequest(0x1B, 0xC1), InBytes(first));
    EXPECT_EQ(1u, first.caller32);
    EXPECT_FALSE(FlagExists()) << "the flag is deleted";

    WaitPastFollowUp();
    EXPECT_EQ(1u, ModemSim::Read().total) << "no follow-up after the flagged request";
    StopService(s_senquill);
}

TEST_F(ModemE2eTest, ModemThatDoesNotSwitchGetsTheFollowUpOnAFreshOpen_CdromIdCarriesTheModemsIds) {
    ASSERT_TRUE(ModemSim::Switching(false));
    PlugAndWait(kModemCdrom);
    StartService(s_senquill);

    const MODEM_SIM_STATE& state = WaitForRequests(2, kFollowUpMs + 10000);
    ASSERT_EQ(2u, state.total);
    const MODEM_SIM_RECORD& first = state.records[0];
    const MODEM_SIM_RECORD& second = state.records[1];
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), InBytes(first));
    // The buffer goes out again as the first request returned it, with markers 00 00.
    std::vector<BYTE> returned(first.out, first.out + 100);
    EXPECT_NE(ExpectedRequest(0x1B, 0xB1), returned) << "the driver answered in the buffer";
    returned[30] = 0x00;
    returned[31] = 0x00;
    EXPECT_EQ(returned, InBytes(second));
    EXPECT_NE(first.open, second.open) << "the follow-up comes through a fresh open";
    LONGLONG msApart = (second.time - first.time) / kTicksPerMs;
    EXPECT_GE(msApart, static_cast<LONGLONG>(kFollowUpMs) - 100);
    // However slow the machine, one wait and not two.
    EXPECT_LT(msApart, 2 * static_cast<LONGLONG>(kFollowUpMs)) << "the follow-up waited more than once";
    printf("follow-up %lld ms after the first request\n", msApart);
    StopService(s_senquill);
}

TEST_F(ModemE2eTest, VirtualCdromOfAnotherMakerAloneGetsNoRequest) {
    PlugAndWait(kForeignCdrom);
    StartService(s_senquill);
    // The start-up detection walks the CD-ROMs and finds no modem among them.
    WaitPastFollowUp();
    EXPECT_TRUE(LogHas("ACTION: Get the device instance ID with MemberIndex(0).")) << ServiceLog();
    EXPECT_FALSE(LogHas("Eject the CDROM")) << ServiceLog();
    EXPECT_EQ(0u, ModemSim::Read().total);
    EXPECT_EQ(kForeignCdrom, ModemSim::Read().present);
    StopService(s_senquill);
}

// The first VIRTUAL CD-ROM in the device list, by instance ID.
std::wstring FirstVirtualCdromListed() {
    const GUID cdromClass = {0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    HDEVINFO hSet = SetupDiGetClassDevsW(&cdromClass, L"USBSTOR", nullptr, DIGCF_PRESENT);
    if (hSet == INVALID_HANDLE_VALUE)
        return L"";
    std::wstring first;
    SP_DEVINFO_DATA dev = {};
    dev.cbSize = sizeof(dev);
    for (DWORD i = 0; first.empty() && SetupDiEnumDeviceInfo(hSet, i, &dev); ++i) {
        wchar_t szId[200] = {};
        if (SetupDiGetDeviceInstanceIdW(hSet, &dev, szId, 199, nullptr) && wcsstr(szId, L"VEN_VIRTUAL"))
            first = szId;
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return first;
}

TEST_F(ModemE2eTest, WithTwoVirtualCdromsOnlyTheModemsOwnIsEjected_CdromIdCarriesTheModemsIds) {
    PlugAndWait(kForeignCdrom | kModemCdrom);
    std::wstring foreignId =
        std::wstring(MODEM_SIM_CDROM_DEVICE_ID) + L"\\" + MODEM_SIM_FOREIGN_CDROM_INSTANCE;
    ASSERT_EQ(0, _wcsicmp(foreignId.c_str(), FirstVirtualCdromListed().c_str()))
        << "the other maker's CD-ROM must be listed first for this scenario to mean anything";
    StartService(s_senquill);

    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total);
    MODEM_SIM_RECORD first = state.records[0];
    EXPECT_EQ(static_cast<ULONG>(MODEM_SIM_MODEM_CDROM), first.target) << "the request reached the modem's";
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), InBytes(first));
    EXPECT_TRUE(WaitUntil([] { return ModemSim::Read().present == (kForeignCdrom | kNetwork); }, 5000));

    WaitPastFollowUp();
    EXPECT_EQ(1u, ModemSim::Read().total) << "nothing for the other maker's CD-ROM";
    StopService(s_senquill);
}

// The handles a process holds (value and object type), from the system's handle table (Wine's
// GetProcessHandleCount always says 0); empty when the table can't be read.
std::vector<std::pair<USHORT, BYTE>> HandlesOf(DWORD dwProcessId) {
    struct HandleEntry { // SYSTEM_HANDLE_TABLE_ENTRY_INFO
        ULONG ownerPid;
        BYTE objectType, flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    std::vector<std::pair<USHORT, BYTE>> handles;
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto pfnQuery = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (pfnQuery == nullptr)
        return handles;
    constexpr ULONG kSystemHandleInformation = 16;
    std::vector<BYTE> buffer(1 << 20);
    ULONG cbNeeded = 0;
    while (pfnQuery(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &cbNeeded) !=
           0) {
        if (buffer.size() >= (64u << 20))
            return handles;
        buffer.resize(buffer.size() * 2);
    }
    ULONG count = *reinterpret_cast<ULONG*>(buffer.data());
    const auto* entries = reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].ownerPid == dwProcessId)
            handles.push_back({entries[i].value, entries[i].objectType});
    }
    return handles;
}

// The handles once two reads a moment apart agree (at most 30 s).
std::vector<std::pair<USHORT, BYTE>> HandlesAtRest(DWORD dwProcessId) {
    std::vector<std::pair<USHORT, BYTE>> previous = HandlesOf(dwProcessId), handles;
    for (int i = 0; i < 120; ++i, previous = handles) {
        Sleep(250);
        handles = HandlesOf(dwProcessId);
        if (handles == previous)
            break;
    }
    return handles;
}

// The name of a handle's object type ("Event", "Key", ...), read through a copy of the handle; empty
// when it can't be read.
std::wstring TypeNameOf(DWORD dwProcessId, USHORT value) {
    using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    auto pfnQuery = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    HANDLE hProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, dwProcessId);
    if (pfnQuery == nullptr || hProcess == nullptr) {
        if (hProcess != nullptr)
            CloseHandle(hProcess);
        return L"";
    }
    std::wstring name;
    HANDLE hCopy = nullptr;
    if (DuplicateHandle(hProcess, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)),
                        GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        constexpr ULONG kObjectTypeInformation = 2;
        alignas(8) BYTE buffer[1024] = {};
        struct TypeName { // the start of PUBLIC_OBJECT_TYPE_INFORMATION
            USHORT length, maximumLength;
            PWSTR buffer;
        };
        if (pfnQuery(hCopy, kObjectTypeInformation, buffer, sizeof(buffer), nullptr) == 0) {
            const auto* pName = reinterpret_cast<const TypeName*>(buffer);
            if (pName->buffer != nullptr)
                name.assign(pName->buffer, pName->length / sizeof(wchar_t));
        }
        CloseHandle(hCopy);
    }
    CloseHandle(hProcess);
    return name;
}

// " index=name" for each object type among the handles.
std::string TypeNames(DWORD dwProcessId, const std::vector<std::pair<USHORT, BYTE>>& handles) {
    std::map<int, std::wstring> types;
    for (const auto& h : handles) {
        if (!types.count(h.second))
            types[h.second] = TypeNameOf(dwProcessId, h.first);
    }
    std::ostringstream text;
    for (const auto& [index, name] : types)
        text << ' ' << index << '=' << std::string(name.begin(), name.end());
    return text.str();
}

// The object type of the handle Wine now and then makes in the service process after its first
// rounds (once seen: one more of type 8 in round 3 of 5, which then stayed; type 8 is Event here).
constexpr wchar_t kWineLazyHandleType[] = L"Event";

// --- event-driven scenarios: the bridged build, whose device events reach its handler -------------
// Names ending in _EventsTakeTurnsThroughTheBridge: the bridge hands each event to the control
// handler from a thread of its own, where the control manager would use the dispatcher's (the main
// thread); but the control manager's controls and the bridge's events take turns at the handler,
// one at a time, so a handler that waited would hold up the stop as on Windows.

class EventDrivenTest : public ModemE2eTest {
  protected:
    // Starts the bridged build and waits until its seven registrations are made.
    static void StartBridged() {
        StartService(s_bridge);
        ASSERT_TRUE(WaitUntil(
            [] {
                HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\SenquillBridgeRegistered");
                bool bSet = h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
                if (h != nullptr)
                    CloseHandle(h);
                return bSet;
            },
            15000))
            << "the service never registered its notifications";
    }

    // The lookups the service makes before it gives up on the name: none when it resolves.
    static DWORD LookupWaitMs() { return HostResolves() ? 0 : 30 * 2000; }

    // Waits for the n-th browser start.
    static bool WaitForBrowserStarts(size_t n) {
        return WaitUntil([n] { return BrowserStarts().size() >= n; }, kFollowUpMs + LookupWaitMs() + 25000);
    }

    struct RoundTimes {
        long long msPlugToRequest, msArrivalToBrowser, msOverhead;
        size_t nTurnedAway; // the service's "invalid status" lines before the modem was pulled out
    };

    // One plug-in of the modem: the eject, the switch, the browser; then the modem is pulled out.
    static RoundTimes PlugInRound(size_t round) {
        RoundTimes times = {};
        LONGLONG plugged = Now();
        EXPECT_TRUE(ModemSim::Plug(kModemCdrom));
        const MODEM_SIM_STATE& state = WaitForRequests(round, 10000);
        EXPECT_EQ(round, state.total) << "one request per plug-in";
        if (state.total < round)
            return times;
        MODEM_SIM_RECORD request = state.records[state.count - 1];
        EXPECT_EQ(static_cast<ULONG>(MODEM_SIM_MODEM_CDROM), request.target);
        EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), InBytes(request));
        EXPECT_EQ(1u, request.caller32);
        EXPECT_TRUE(WaitUntil([] { return ModemSim::Read().started == kNetwork; }, 5000));
        LONGLONG arrival = ModemSim::Read().networkArrival;

        EXPECT_TRUE(WaitForBrowserStarts(round)) << "no browser for round " << round;
        std::vector<BrowserStart> starts = BrowserStarts();
        if (starts.size() < round)
            return times;
        EXPECT_EQ(round, starts.size());
        EXPECT_EQ("http://kolvar.modem/", starts[round - 1].arguments);
        // The arrival waits behind the eject's follow-up wait, then the launch pauses; what is left
        // is the service's own time and Wine's.
        LONGLONG browser = starts[round - 1].time;
        times.msPlugToRequest = (request.time - plugged) / kTicksPerMs;
        times.msArrivalToBrowser = (browser - arrival) / kTicksPerMs;
        times.msOverhead =
            (browser - request.time) / kTicksPerMs - kFollowUpMs - kLaunchPauseMs - LookupWaitMs();

        times.nTurnedAway = LinesWith(L"ERROR: Failed due to an invalid status.").size();
        ResetModem();
        return times;
    }
};

TEST_F(EventDrivenTest,
       PluggedInWhileRunningTheModemIsEjectedSwitchesAndOpensTheBrowser_EventsTakeTurnsThroughTheBridge) {
    StartBridged();
    if (HasFatalFailure())
        return;

    // Another maker's CD-ROM arriving and leaving starts nothing. Its decision leaves no line of its
    // own; the service handles device events one at a time, in order, so it is settled once the
    // modem's plug-in below is handled: then the modem's request must be the only one.
    PlugAndWait(kForeignCdrom);
    ResetModem();

    RoundTimes times = PlugInRound(1);
    MODEM_SIM_STATE state = ModemSim::Read();
    EXPECT_EQ(1u, state.total) << "nothing for the other maker's CD-ROM";
    for (ULONG i = 0; i < state.count; ++i)
        EXPECT_EQ(static_cast<ULONG>(MODEM_SIM_MODEM_CDROM), state.records[i].target);
    printf("host name %s; plug-in to pass-through request %lld ms; network arrival to browser start %lld ms; "
           "browser start minus the request, the 15 s and 5 s waits and any lookups %lld ms\n",
           HostResolves() ? "resolves" : "never resolves", times.msPlugToRequest, times.msArrivalToBrowser,
           times.msOverhead);

    // The network interface leaving starts nothing either: once the service has turned its removal
    // away ("invalid status": it acts on arrivals only), nothing more may come.
    EXPECT_TRUE(WaitUntil(
        [&] { return LinesWith(L"ERROR: Failed due to an invalid status.").size() > times.nTurnedAway; },
        30000))
        << ServiceLog();
    EXPECT_EQ(1u, BrowserStarts().size());
    EXPECT_EQ(1u, ModemSim::Read().total);
    StopService(s_bridge);
}

TEST_F(EventDrivenTest, FivePlugInsInOneRunLeakNoHandles_EventsTakeTurnsThroughTheBridge) {
    StartBridged();
    if (HasFatalFailure())
        return;
    DWORD dwServicePid = QueryState().dwProcessId;
    ASSERT_FALSE(HandlesOf(dwServicePid).empty()) << "the service's handles can be listed";
    // A leak repeats with every round: whatever the service holds after the last round it held after
    // the first. Wine now and then makes a handle of its own in a later round, which then stays; it is
    // forgiven by its object type alone, never as "one handle more".
    std::vector<std::pair<USHORT, BYTE>> afterFirst;
    for (size_t round = 1; round <= 5; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        RoundTimes times = PlugInRound(round);
        ASSERT_FALSE(HasFailure());
        // At rest: the launch closes its last handles just after the browser starts.
        std::vector<std::pair<USHORT, BYTE>> handles = HandlesAtRest(dwServicePid);
        printf("round %zu: plug-in to request %lld ms, arrival to browser %lld ms, overhead %lld ms, "
               "%zu handles\n",
               round, times.msPlugToRequest, times.msArrivalToBrowser, times.msOverhead, handles.size());
        if (round == 1) {
            afterFirst = handles;
            printf("  object types held:%s\n", TypeNames(dwServicePid, handles).c_str());
        }
    }
    // Counted per object type, as handle values may change from round to round.
    std::map<BYTE, std::pair<int, int>> counts; // type: after round 1, after round 5
    std::map<BYTE, USHORT> examples;            // a handle of each type, to name the type by
    for (const auto& h : afterFirst)
        ++counts[h.second].first;
    for (const auto& h : HandlesAtRest(dwServicePid)) {
        ++counts[h.second].second;
        examples[h.second] = h.first;
    }
    for (const auto& [type, n] : counts) {
        if (n.second <= n.first)
            continue;
        const std::wstring name = TypeNameOf(dwServicePid, examples[type]);
        if (name == kWineLazyHandleType &&
            WineDiffers("Wine makes a handle of its own in a service process some "
                        "time after the first plug-ins"))
            continue;
        ADD_FAILURE() << "handles of type " << int(type) << " (" << testing::PrintToString(name)
                      << "): " << n.first << " after round 1, " << n.second << " after round 5";
    }
    EXPECT_EQ(5u, ModemSim::Read().total);
    EXPECT_EQ(5u, BrowserStarts().size());
    StopService(s_bridge);
}

// The private bytes (committed memory) of a process; 0 when they can't be read.
SIZE_T PrivateBytesOf(DWORD dwProcessId) {
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, dwProcessId);
    if (hProcess == nullptr)
        return 0;
    PROCESS_MEMORY_COUNTERS_EX stCounters = {};
    stCounters.cb = sizeof(stCounters);
    BOOL bRead = GetProcessMemoryInfo(hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&stCounters),
                                      sizeof(stCounters));
    CloseHandle(hProcess);
    // Wine leaves PrivateUsage 0 and fills in PagefileUsage, the same count.
    return !bRead ? 0 : stCounters.PrivateUsage != 0 ? stCounters.PrivateUsage : stCounters.PagefileUsage;
}

TEST_F(EventDrivenTest,
       TwentyPlugCyclesInTenSecondsAreHandledInOrderWithoutGrowth_EventsTakeTurnsThroughTheBridge) {
    StartBridged();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(ModemSim::Switching(false)); // the modem stays a CD-ROM: each plug-in asks for an eject
    DWORD dwServicePid = QueryState().dwProcessId;
    // A first cycle settles what the service keeps for good: its eject, the 15 s, the follow-up that
    // finds the CD-ROM gone.
    PlugAndWait(kModemCdrom);
    WaitForRequests(1, 10000);
    ResetModem();
    ASSERT_TRUE(
        WaitUntil([] { return LogHas("ERROR: Failed to CreateFile for CdromHandle."); }, kFollowUpMs + 15000))
        << ServiceLog();
    std::vector<std::pair<USHORT, BYTE>> before = HandlesAtRest(dwServicePid);
    SIZE_T cbBefore = PrivateBytesOf(dwServicePid);

    LONGLONG start = Now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(ModemSim::Plug(kModemCdrom));
        WaitUntil([] { return (ModemSim::Read().started & kModemCdrom) != 0; }, 2000);
        ModemSim::Unplug();
        WaitUntil([] { return ModemSim::Read().present == 0; }, 2000);
    }
    long long msBurst = (Now() - start) / kTicksPerMs;
    // The handler queues an eject for each plug-in whose CD-ROM it still finds present; the worker
    // runs every one of them. One that reached the modem ends after its 15 s with the follow-up
    // failing (the CD-ROM has gone): settled when each queued eject ran and each request sent has
    // its follow-up's failure.
    auto settled = [] {
        size_t nQueued = LinesWith(L"ACTION: Queue the eject for the device worker.").size();
        return nQueued == LinesWith(L"ACTION: DoEjectCDROM.").size() &&
               LinesWith(L"ERROR: Failed to CreateFile for CdromHandle.").size() >= ModemSim::Read().total;
    };
    ASSERT_TRUE(WaitUntil(settled, kFollowUpMs * 20 + 60000)) << ServiceLog();
    std::vector<std::pair<USHORT, BYTE>> after = HandlesAtRest(dwServicePid);
    SIZE_T cbAfter = PrivateBytesOf(dwServicePid);
    size_t nQueued = LinesWith(L"ACTION: Queue the eject for the device worker.").size() - 1;
    printf("20 plug cycles in %lld ms: %zu ejects queued, %lu requests sent; handles %zu before, %zu after; "
           "private bytes %lu before, %lu after\n",
           msBurst, nQueued, static_cast<unsigned long>(ModemSim::Read().total - 1), before.size(),
           after.size(), static_cast<unsigned long>(cbBefore), static_cast<unsigned long>(cbAfter));
    EXPECT_LE(msBurst, 10000) << "the burst took longer than 10 s";
    EXPECT_GE(nQueued, 1u) << ServiceLog();
    EXPECT_FALSE(LogHas("The device queue is full")) << ServiceLog();
    // One after another, on one thread: each eject begins its search before the next one starts.
    std::vector<LogLine> lines = ParseLogFile(ServiceLog());
    DWORD dwWorker = 0;
    bool bSearchPending = false;
    for (const LogLine& l : lines) {
        if (l.message == L"ACTION: DoEjectCDROM.") {
            EXPECT_FALSE(bSearchPending) << "an eject started before the one ahead of it";
            if (dwWorker == 0)
                dwWorker = l.dwThreadId;
            EXPECT_EQ(dwWorker, l.dwThreadId) << "one device worker";
            bSearchPending = true;
        } else if (l.message == L"ACTION: Get the classed devices." && l.dwThreadId == dwWorker) {
            bSearchPending = false;
        }
    }
    std::map<BYTE, int> grown;
    for (const auto& h : before)
        --grown[h.second];
    for (const auto& h : after)
        ++grown[h.second];
    for (const auto& [type, n] : grown) {
        if (n <= 0)
            continue;
        USHORT example = 0;
        for (const auto& h : after)
            example = h.second == type ? h.first : example;
        if (TypeNameOf(dwServicePid, example) == kWineLazyHandleType &&
            WineDiffers(
                "Wine makes a handle of its own in a service process some time after the first plug-ins"))
            continue;
        ADD_FAILURE() << n << " more handles of type " << int(type);
    }
    if (cbBefore != 0) {
        EXPECT_LE(cbAfter, cbBefore + 256 * 1024) << "memory grew with the burst";
    }
    StopService(s_bridge);
}

// --- stopping promptly: a stop during one of the service's own waits ------------------------------

// The hosts file of the run's mount namespace (where the modem's name resolves): a test can take
// the name out of it for a while, so that the service's lookups fail as before the modem's network
// is up. The system's resolver reads the file afresh for every lookup.
class HostsFile {
  public:
    HostsFile() {
        const char* psz = getenv("MODEM_HOSTS_FILE");
        if (psz == nullptr)
            return;
        m_path = WinPath(psz);
        std::ifstream file(m_path.c_str(), std::ios::binary);
        m_text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    ~HostsFile() {
        if (m_bChanged)
            Write(m_text);
    }
    bool Available() const { return !m_path.empty() && !m_text.empty(); }
    // The same file without the lines that name the modem's web interface.
    void WithoutTheModem() {
        std::istringstream lines(m_text);
        std::string kept, line;
        while (std::getline(lines, line)) {
            if (line.find("kolvar.modem") == std::string::npos)
                kept += line + "\n";
        }
        m_bChanged = true;
        Write(kept);
    }

  private:
    // In place (the file is bind-mounted: a new file would not be seen through the mount).
    void Write(const std::string& text) {
        std::ofstream file(m_path.c_str(), std::ios::binary | std::ios::trunc);
        file << text;
    }
    std::wstring m_path;
    std::string m_text;
    bool m_bChanged = false;
};

class StopPromptlyTest : public EventDrivenTest {
  protected:
    // -end during a wait: the service's process has ended within 5 s, with 0, and the service is
    // STOPPED; then -uninstall. Returns the time from -end to the process's end.
    static long long StopWithinFiveSeconds(const std::wstring& exe) {
        ServiceState state = QueryState();
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state.dwState);
        HANDLE hProcess =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, state.dwProcessId);
        EXPECT_NE(nullptr, hProcess);
        if (hProcess == nullptr)
            return -1;
        LONGLONG asked = Now();
        EXPECT_EQ(0u, ExitCodeOf(exe, L"-end"));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 5000))
            << "the service's process still runs 5 s after the stop";
        long long ms = (Now() - asked) / kTicksPerMs;
        DWORD dwExit = 0xDEADBEEF;
        GetExitCodeProcess(hProcess, &dwExit);
        EXPECT_EQ(0u, dwExit);
        CloseHandle(hProcess);
        EXPECT_TRUE(WaitUntil([] { return QueryState().dwState == SERVICE_STOPPED; }, 5000));
        EXPECT_EQ(0u, ExitCodeOf(exe, L"-uninstall"));
        EXPECT_TRUE(
            LogHas("INFO: The service is stopping: the wait ends and the rest of its work is skipped."))
            << ServiceLog();
        return ms;
    }
};

TEST_F(StopPromptlyTest,
       StopDuringTheStartupEjectsFollowUpWaitEndsTheProcessAndSendsNoFollowUp_CdromIdCarriesTheModemsIds) {
    ASSERT_TRUE(ModemSim::Switching(false)); // a follow-up, were one sent, would reach the modem
    PlugAndWait(kModemCdrom);
    StartService(s_senquill);
    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total);

    long long ms = StopWithinFiveSeconds(s_senquill);
    printf("stop during the start-up eject's wait: process ended %lld ms after -end\n", ms);
    // The process has ended, so whatever it had left to send is settled now.
    EXPECT_EQ(1u, ModemSim::Read().total) << "no follow-up after the stop";
}

TEST_F(StopPromptlyTest,
       StopDuringAnEjectWorkersWaitEndsTheProcessAndSendsNoFollowUp_EventsTakeTurnsThroughTheBridge) {
    StartBridged();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(ModemSim::Switching(false));
    ASSERT_TRUE(ModemSim::Plug(kModemCdrom));
    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total);

    long long ms = StopWithinFiveSeconds(s_bridge);
    printf("stop during an eject worker's wait: process ended %lld ms after -end\n", ms);
    // The process has ended, so whatever it had left to send is settled now.
    EXPECT_EQ(1u, ModemSim::Read().total) << "no follow-up after the stop";
}

TEST_F(StopPromptlyTest,
       StopDuringTheHostLookupsEndsTheProcessAndOpensNoBrowser_EventsTakeTurnsThroughTheBridge) {
    HostsFile hosts;
    if (HostResolves()) {
        ASSERT_TRUE(hosts.Available()) << "the run's hosts file is not named";
        hosts.WithoutTheModem();
    }
    StartBridged();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(ModemSim::Plug(kModemCdrom));
    ASSERT_TRUE(WaitUntil([] { return ModemSim::Read().started == kNetwork; }, 10000));
    // The launch begins once the eject worker's 15 s are over; its lookups (30 of them, 2 s apart,
    // none answered) follow at once. A stop that comes before the first pause ends it as well.
    ASSERT_TRUE(WaitUntil([] { return LogHas("ACTION: Init the genie."); }, kFollowUpMs + 10000))
        << ServiceLog();
    EXPECT_FALSE(LogHas("ACTION: iCount =")) << "the lookups were still going on";

    long long ms = StopWithinFiveSeconds(s_bridge);
    printf("stop during the host lookups: process ended %lld ms after -end\n", ms);
    EXPECT_TRUE(LogHas("ACTION: iCount =")) << "the lookups ended early";
    EXPECT_FALSE(LogHas("ACTION: iCount =30.")) << ServiceLog();
    // The process has ended: a launch, had one begun, would have logged its first step.
    EXPECT_FALSE(LogHas("ACTION: Get the session ID.")) << ServiceLog();
    EXPECT_TRUE(BrowserStarts().empty()) << "no browser after the stop";
}

TEST_F(StopPromptlyTest,
       StopDuringThePauseBeforeTheLaunchEndsTheProcessAndOpensNoBrowser_EventsTakeTurnsThroughTheBridge) {
    if (!HostResolves())
        GTEST_SKIP() << "the modem's name does not resolve here: the lookups take the pause's place";
    StartBridged();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(ModemSim::Plug(kModemCdrom));
    // The name resolves at once; the 5 s pause follows.
    ASSERT_TRUE(WaitUntil([] { return LogHas("ACTION: iCount =0."); }, kFollowUpMs + 15000)) << ServiceLog();

    long long ms = StopWithinFiveSeconds(s_bridge);
    printf("stop during the pause before the launch: process ended %lld ms after -end\n", ms);
    // The process has ended: a launch, had one begun, would have logged its first step.
    EXPECT_FALSE(LogHas("ACTION: Get the session ID.")) << ServiceLog();
    EXPECT_TRUE(BrowserStarts().empty()) << "no browser after the stop";
}

// --- the simulated modem as a real one behaves ----------------------------------------------------

constexpr LONG kDeviceNotConnected = static_cast<LONG>(0xC000009D); // STATUS_DEVICE_NOT_CONNECTED

// The lines of the service's log that carry the text, without their stamps.
std::vector<std::string> LogLinesWith(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream log(ServiceLog());
    std::string line;
    while (std::getline(log, line)) {
        size_t at = line.find("] ", line.find("] ") + 2); // after the time and the process:thread
        if (line.find(text) != std::string::npos && at != std::string::npos)
            lines.push_back(line.substr(at + 2, line.find_last_not_of("\r") - at - 1));
    }
    return lines;
}

// The service's "first request failed" road: the modem drops off the bus in the middle of the
// marked eject, the request fails as one to a vanished USB storage device, and the modem comes
// back in network mode. The CD-ROM's instance ID carries the modem's IDs (Wine gives a child no
// parent to find them at).
TEST_F(
    ModemE2eTest,
    ModemLeavingDuringTheEjectFailsTheRequestAndTheServiceNeitherRetriesNorStops_CdromIdCarriesTheModemsIds) {
    ASSERT_TRUE(ModemSim::Control(IOCTL_MODEM_SIM_SET_SWITCHING, &kDuringRequest, sizeof(kDuringRequest)));
    PlugAndWait(kModemCdrom);
    StartService(s_senquill);

    const MODEM_SIM_STATE& state = WaitForRequests(1, 10000);
    ASSERT_EQ(1u, state.total);
    MODEM_SIM_RECORD first = state.records[0];
    EXPECT_EQ(ExpectedRequest(0x1B, 0xB1), InBytes(first));
    EXPECT_EQ(kDeviceNotConnected, first.status) << "the request failed";
    EXPECT_EQ(0u, first.returned);
    EXPECT_EQ(1u, first.switched);
    EXPECT_TRUE(WaitUntil([] { return ModemSim::Read().started == kNetwork; }, 5000))
        << "the modem came back in network mode";

    // After its 15 s the service opens the CD-ROM again for the follow-up, finds it gone, and ends
    // the eject there: no second request, the first one's failure not reported, the service runs on.
    WaitPastFollowUp();
    EXPECT_EQ(1u, ModemSim::Read().total) << "nothing is retried";
    std::vector<std::string> errors = LogLinesWith("ERROR:");
    for (const std::string& line : errors)
        printf("logged: %s\n", line.c_str());
    EXPECT_EQ(std::vector<std::string>{"ERROR: Failed to CreateFile for CdromHandle."}, errors)
        << ServiceLog();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryState().dwState);
    StopService(s_senquill);
}

// A handle opened on the modem's CD-ROM before it was pulled out: what comes through it afterwards
// fails, as for a real device that is gone, and closing it is harmless.
TEST_F(ModemE2eTest, RequestThroughAHandleOnACdromThatLeftFails) {
    ASSERT_TRUE(ModemSim::Switching(false));
    PlugAndWait(kModemCdrom);
    std::wstring path = std::wstring(L"\\\\?\\USBSTOR#CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00#") +
                        MODEM_SIM_MODEM_CDROM_INSTANCE + L"#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
    std::vector<BYTE> request = ExpectedRequest(0x00, 0x00); // a plain eject, which the modem answers
    DWORD dwReturned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x4D004, request.data(), 100, request.data(), 100, &dwReturned, nullptr))
        << "answered while plugged in";

    ASSERT_TRUE(ModemSim::Unplug());
    ASSERT_TRUE(WaitUntil([] { return ModemSim::Read().present == 0; }, 5000));
    request = ExpectedRequest(0x00, 0x00);
    BOOL bAnswered =
        DeviceIoControl(h, 0x4D004, request.data(), 100, request.data(), 100, &dwReturned, nullptr);
    DWORD dwError = GetLastError();
    EXPECT_FALSE(bAnswered) << "a request to a device that left";
    printf("request through a handle on the CD-ROM that left: error %lu\n",
           static_cast<unsigned long>(dwError));
    // Which of the two refuses the request depends on how far Wine's PnP manager, which works on its
    // own thread, got with the removal: while the child still exists the driver answers
    // STATUS_DEVICE_NOT_CONNECTED (error 1167); once it was deleted, Wine's I/O manager refuses the
    // request itself (error 5, measured) and the driver never sees it.
    const MODEM_SIM_STATE state = ModemSim::Read();
    ASSERT_GE(state.total, 1u);
    EXPECT_EQ(0, state.records[0].status);
    if (state.total > 1) {
        EXPECT_EQ(2u, state.total);
        EXPECT_EQ(kDeviceNotConnected, state.records[1].status);
    }
    EXPECT_TRUE(CloseHandle(h));

    // The driver still serves the next plug-in.
    PlugAndWait(kModemCdrom);
}

// Plugging in and out leaks nothing: each child that left is deleted once the PnP manager has
// removed it.
TEST_F(ModemE2eTest, ChildrenThatLeftAreDeletedSoPlugCyclesLeakNoDeviceObjects) {
    ASSERT_TRUE(ModemSim::Switching(false));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        PlugAndWait(kModemCdrom | kForeignCdrom);
        EXPECT_EQ(2u, ModemSim::Read().childObjects);
        ASSERT_TRUE(ModemSim::Unplug());
        EXPECT_TRUE(WaitUntil([] { return ModemSim::Read().childObjects == 0; }, 10000))
            << ModemSim::Read().childObjects << " device objects of children that left remain";
    }
}

// The control device is created with a descriptor that admits the system and the administrators
// only. Wine 8.0 takes the call but keeps no such rule on the device: the handle shows no DACL, and
// even a descriptor for the system alone still lets an administrator's process in (measured). What
// can be checked here is that an administrator, as the tests run, opens it for reading and writing.
TEST_F(ModemE2eTest, ControlDeviceOpensForAnAdministrator) {
    HANDLE h = CreateFileW(MODEM_SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
    std::vector<BYTE> sd(4096);
    DWORD cbNeeded = 0;
    LPWSTR pszSddl = nullptr;
    if (GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), static_cast<DWORD>(sd.size()),
                                &cbNeeded) &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &pszSddl, nullptr)) {
        printf("control device DACL as the handle shows it: \"%ls\" (created with %ls)\n", pszSddl,
               MODEM_SIM_CONTROL_SDDL);
        LocalFree(pszSddl);
    }
    static MODEM_SIM_STATE state;
    DWORD dwReturned = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, IOCTL_MODEM_SIM_READ, nullptr, 0, &state, sizeof(state), &dwReturned, nullptr));
    EXPECT_EQ(sizeof(state), dwReturned);
    CloseHandle(h);
}

} // namespace
