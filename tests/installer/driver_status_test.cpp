#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <algorithm>
#include <regex>
#include "console_log.h"
#include "driver_remove.h"
#include "driver_status.h"
#include "driver_store.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "install_ini.h"
#include "run_flow.h"
#include "test_certificates.h"
#include "test_devices.h"

using namespace testsupport;

namespace {
// The console as the report colours it: "colour|text" per message, the line break taken off.
std::vector<std::wstring>& g_console = RecordedConsole();

std::string Code(DWORD dwCode) {
    char sz[16];
    snprintf(sz, sizeof(sz), "(0x%08lx)", static_cast<unsigned long>(dwCode));
    return Utf8(ErrorText(dwCode)) + sz;
}

// A driver folder with its Install.ini and a program folder, the report's console recorded and its log
// on, the package-entry and device-entry lists read from that Install.ini.
class DriverStatus : public ::testing::Test {
  protected:
    DriverStatus() {
        UnloadDriverStoreLibrary();
        g_wConsoleAttr = 7;
        RecordConsole(true);
        g_csDRVPath = m_driver.Path();
        g_TraceLog.Init(m_app.Name().c_str());
    }
    // Runs the report on an Install.ini with these sections (the CONFIG section is added).
    std::vector<std::string> Report(const std::string& sections) {
        WriteBytes(m_driver / L"Install.ini", "[CONFIG]\r\nAPP=" + Utf8(m_app.Name()) + "\r\n" + sections);
        EXPECT_TRUE(ReadIniConfig());
        g_console.clear();
        m_bInPlace = ReportStatus(m_program.Path());
        std::vector<std::string> lines;
        for (const std::wstring& l : g_console)
            lines.push_back(Utf8(l));
        return lines;
    }
    std::string Folder() const { return Utf8(m_driver.Path()); }
    bool m_bInPlace = false; // what the last report answered
    std::wstring m_tag =
        L"ST" + std::to_wstring(GetCurrentProcessId()) + L"X" + std::to_wstring(GetTickCount());
    PlatformScope m_scope;
    TempDir m_driver;
    TempDir m_program;
    AppFixture m_app{AppFixture::SaveLog::One};
    TestDevices m_devices;
};

size_t Find(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == line)
            return i;
    }
    return std::string::npos;
}
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += "  " + l + "\n";
    return out;
}
} // namespace

// Every family with entries is reported, in file order; a missing INF is red with its error, a package
// that is there but not published is red too, and the log has the same lines.
TEST_F(DriverStatus, PackagesOfEveryFamilyAreReportedWithWhatIsMissing) {
    WriteBytes(m_driver / L"pkg.inf",
               ReadBytes(FromUnixPath(EXAMPLES_DIR "/halvmdm.inf")) + "; " + Utf8(m_driver.Path()) + "\r\n");
    const std::vector<std::string> lines =
        Report("[INF_0]\r\nFILE=pkg.inf\r\nPIDVID=HALVST\\A\r\n[INF_1]\r\nFILE=gone.inf\r\n"
               "[UPDATEMBN_0]\r\nFILE=pkg.inf\r\n[BULK_0]\r\nFILE=sub\\gone.inf\r\n");
    const std::string pkg = "'" + Folder() + "\\pkg.inf': ";
    const std::vector<std::string> expected = {
        "12|INF_0 " + pkg + "found, not in the driver store, PIDVID 'HALVST\\A'",
        "12|INF_1 '" + Folder() +
            "\\gone.inf': not found in the driver folder: " + Code(ERROR_FILE_NOT_FOUND),
        "12|UPDATEMBN_0 " + pkg + "found, not in the driver store",
        "12|BULK_0 '" + Folder() +
            "\\sub\\gone.inf': not found in the driver folder: " + Code(ERROR_PATH_NOT_FOUND),
    };
    ASSERT_GE(lines.size(), expected.size()) << Joined(lines);
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + 4)) << Joined(lines);

    // Published: found by its content, under the name the store gave it.
    ASSERT_EQ(0u, PreinstallDriverPackage((m_driver / L"pkg.inf").c_str(), DRIVER_PACKAGE_FORCE));
    const PUBLISHED_PACKAGE published = FindPublishedPackage((m_driver / L"pkg.inf").c_str());
    ASSERT_EQ(1u, published.arNames.size());
    const std::vector<std::string> after = Report("[INF_0]\r\nFILE=pkg.inf\r\n");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ("11|INF_0 " + pkg + "found, in the driver store as " + Utf8(published.arNames[0]), after[0]);
    BOOL bReboot = FALSE;
    EXPECT_EQ(0u, UninstallDriverPackage((m_driver / L"pkg.inf").c_str(), 0x26, &bReboot));

    const std::string log = ReadBytes(m_app.LogFile());
    EXPECT_NE(std::string::npos, log.find("ReportStatus(")) << log;
    EXPECT_NE(std::string::npos, log.find(") INF_0 " + pkg + "found, in the driver store as ")) << log;
}

// Only the devices /Remove would take: same enumerator, pattern in the first hardware ID, any case.
TEST_F(DriverStatus, DevicesAreThoseRemoveWouldMatch) {
    const std::wstring t = m_tag;
    const std::wstring match = m_devices.Add({L"HALVST\\VID_" + t + L"&PID_0001", L"HALVST\\VID_" + t});
    const std::wstring laterOnly = m_devices.Add({L"HALVST\\OTHER_" + t, L"HALVST\\VID_" + t + L"&PID_0001"});
    ASSERT_FALSE(match.empty());
    ASSERT_FALSE(laterOnly.empty());
    const std::vector<std::string> lines =
        Report("[PIDVID_0]\r\nPIDVID=vid_" + Utf8(t) +
               "&pid_0001\r\nENUM=root\r\n[PIDVID_1]\r\nPIDVID=NOTHERE_" + Utf8(t) +
               "\r\nENUM=ROOT\r\n[BULKPIDVID_0]\r\nPIDVID=x\r\n"
               "ENUM=HALVNOSUCHENUM\r\n");
    const size_t at = Find(lines, "11|PIDVID_0 'vid_" + Utf8(t) + "&pid_0001' under 'root': 1 device");
    ASSERT_NE(std::string::npos, at) << Joined(lines);
    // Made without a driver: red, with its instance ID and presence.
    EXPECT_EQ("12|  " + Utf8(match) + " '', present, no driver", lines.at(at + 1));
    EXPECT_EQ("11|PIDVID_1 'NOTHERE_" + Utf8(t) + "' under 'ROOT': no device", lines.at(at + 2));
    EXPECT_EQ(0u, lines.at(at + 3).find("11|BULKPIDVID_0 'x' under 'HALVNOSUCHENUM': no device"))
        << Joined(lines);
    for (const std::string& l : lines)
        EXPECT_EQ(std::string::npos, l.find(Utf8(laterOnly))) << "matched only through a later hardware ID";
}

namespace {
CONFIGRET g_cr = CR_SUCCESS;
CONFIGRET WINAPI NodeStatus(PULONG pnStatus, PULONG pnProblem, DEVINST, ULONG) {
    *pnStatus = g_cr == CR_SUCCESS ? DN_HAS_PROBLEM : 0;
    *pnProblem = g_cr == CR_SUCCESS ? 28 : 0;
    return g_cr;
}
} // namespace

// Plugged in or not, as the configuration manager says (Wine says every device is there).
TEST_F(DriverStatus, PresenceAndProblemOfADevice) {
    const std::wstring device = m_devices.Add({L"HALVST\\NODE_" + m_tag});
    ASSERT_FALSE(device.empty());
    g_Platform.CM_Get_DevNode_Status = NodeStatus;
    const std::string sections = "[PIDVID_0]\r\nPIDVID=node_" + Utf8(m_tag) + "\r\nENUM=ROOT\r\n";
    const struct {
        CONFIGRET cr;
        std::string presence;
    } cases[] = {
        {CR_NO_SUCH_DEVINST, "not present"},
        {CR_SUCCESS, "present, problem code 28"},
        {CR_FAILURE, "presence not known: CONFIGRET(0x00000013)"},
    };
    for (const auto& c : cases) {
        g_cr = c.cr;
        const std::vector<std::string> lines = Report(sections);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ("12|  " + Utf8(device) + " '', " + c.presence + ", no driver", lines[1]);
    }
}

namespace {
DWORD g_dwFailProperty = 0;
BOOL WINAPI RefuseProperty(HDEVINFO h, PSP_DEVINFO_DATA d, DWORD dwProperty, PDWORD pType, PBYTE pBuffer,
                           DWORD cbBuffer, PDWORD pcbNeeded) {
    if (dwProperty == g_dwFailProperty) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return SetupDiGetDeviceRegistryPropertyW(h, d, dwProperty, pType, pBuffer, cbBuffer, pcbNeeded);
}
HDEVINFO WINAPI NoDeviceList(const GUID*, PCWSTR, HWND, DWORD) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
}
HCERTSTORE WINAPI NoRootStore(LPCSTR pProvider, DWORD dwEncoding, HCRYPTPROV_LEGACY hProv, DWORD dwFlags,
                              const void* pvPara) {
    if (wcscmp(static_cast<const wchar_t*>(pvPara), L"ROOT") == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CertOpenStore(pProvider, dwEncoding, hProv, dwFlags, pvPara);
}
} // namespace

// A property that can't be read, a device list that can't be had, a store that can't be opened: each
// is red on its own line with the error, and the report goes on to the end.
TEST_F(DriverStatus, FailuresAreRedOnTheirLineAndTheReportGoesOn) {
    const std::wstring device = m_devices.Add({L"HALVST\\FAIL_" + m_tag});
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          (m_program / L"modemtest.cer").c_str(), FALSE));
    // The certificate's place is set, so that the last line is known: in TrustedPublisher, not in ROOT.
    CertificateCopies(m_program / L"modemtest.cer", L"ROOT", true);
    CertificateCopies(m_program / L"modemtest.cer", L"TrustedPublisher", true);
    ASSERT_TRUE(AddCertificate(m_program / L"modemtest.cer", L"TrustedPublisher"));
    const std::string denied = Code(ERROR_ACCESS_DENIED);
    const std::string sections = "[PIDVID_0]\r\nPIDVID=fail_" + Utf8(m_tag) + "\r\nENUM=ROOT\r\n";
    const struct {
        DWORD dwProperty;
        std::string line;
    } cases[] = {
        {SPDRP_DEVICEDESC,
         "12|  " + Utf8(device) + " description not readable: " + denied + ", present, no driver"},
        {SPDRP_DRIVER, "12|  " + Utf8(device) + " '', present, driver not readable: " + denied},
        {SPDRP_HARDWAREID, "12|  " + Utf8(device) + " hardware ID not readable: " + denied},
    };
    for (const auto& c : cases) {
        g_dwFailProperty = c.dwProperty;
        g_Platform.SetupDiGetDeviceRegistryPropertyW = RefuseProperty;
        const std::vector<std::string> lines = Report(sections);
        EXPECT_NE(std::string::npos, Find(lines, c.line)) << Joined(lines);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ("12|Certificate not in ROOT", lines[lines.size() - 2]) << Joined(lines);
        EXPECT_EQ("11|Certificate in TrustedPublisher", lines.back()) << Joined(lines);
    }
    g_Platform = m_scope.saved;
    RecordConsole(true);

    g_Platform.SetupDiGetClassDevsW = NoDeviceList;
    g_Platform.CertOpenStore = NoRootStore;
    const std::vector<std::string> lines = Report(sections + "[PIDVID_1]\r\nPIDVID=y\r\nENUM=ROOT\r\n");
    const std::string cert = "'" + Utf8(m_program.Path()) + "\\modemtest.cer': ";
    const std::vector<std::string> expected = {
        "12|PIDVID_0 'fail_" + Utf8(m_tag) +
            "' under 'ROOT': device list not readable: " + Code(ERROR_INVALID_DATA),
        "12|PIDVID_1 'y' under 'ROOT': device list not readable: " + Code(ERROR_INVALID_DATA),
        "11|Certificate " + cert + "thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0",
        "12|Certificate store ROOT not readable: " + denied,
    };
    ASSERT_EQ(expected.size() + 1, lines.size()) << Joined(lines);
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.end() - 1));
    EXPECT_EQ("11|Certificate in TrustedPublisher", lines.back());
    CertificateCopies(m_program / L"modemtest.cer", L"TrustedPublisher", true);
}

TEST_F(DriverStatus, CertificateMissingOrNotOne) {
    const std::string cert = "'" + Utf8(m_program.Path()) + "\\modemtest.cer': ";
    // Production-signed drivers ship no test certificate: nothing to look for, and no fault.
    EXPECT_EQ(std::vector<std::string>{"11|Certificate " + cert + "no test certificate shipped"}, Report(""));
    EXPECT_TRUE(m_bInPlace);
    WriteBytes(m_program / L"modemtest.cer", "not a certificate");
    const std::vector<std::string> notOne = Report("");
    ASSERT_EQ(1u, notOne.size());
    EXPECT_EQ(0u, notOne[0].find("12|Certificate " + cert + "not a certificate: ")) << notOne[0];
    EXPECT_FALSE(m_bInPlace);
    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          (m_program / L"modemtest.cer").c_str(), FALSE));
    // Found by thumbprint in each store on its own.
    const std::wstring file = m_program / L"modemtest.cer";
    CertificateCopies(file, L"ROOT", true);
    CertificateCopies(file, L"TrustedPublisher", true);
    const std::string thumbprint =
        "11|Certificate " + cert + "thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0";
    EXPECT_EQ((std::vector<std::string>{thumbprint, "12|Certificate not in ROOT",
                                        "12|Certificate not in TrustedPublisher"}),
              Report(""));
    ASSERT_TRUE(AddCertificate(file, L"ROOT"));
    EXPECT_EQ((std::vector<std::string>{thumbprint, "11|Certificate in ROOT",
                                        "12|Certificate not in TrustedPublisher"}),
              Report(""));
    EXPECT_FALSE(m_bInPlace);
    ASSERT_TRUE(AddCertificate(file, L"TrustedPublisher"));
    EXPECT_EQ((std::vector<std::string>{thumbprint, "11|Certificate in ROOT",
                                        "11|Certificate in TrustedPublisher"}),
              Report(""));
    EXPECT_TRUE(m_bInPlace);
    CertificateCopies(file, L"TrustedPublisher", true);
    CertificateCopies(file, L"ROOT", true);
    g_console.clear();
    ReportStatus(L"");
    EXPECT_EQ(std::vector<std::wstring>{L"12|Certificate: program folder unknown, no modemtest.cer"},
              g_console);
}

// Values at the 259-character limit and thousands of entries: every entry gets its line, in order.
TEST_F(DriverStatus, LongValuesAndThousandsOfEntries) {
    const std::string longText(259, 'v');
    std::string sections = "[INF_0]\r\nFILE=" + longText + "\r\nPIDVID=" + longText +
                           "\r\n[PIDVID_0]\r\nPIDVID=" + longText + "\r\nENUM=" + longText + "\r\n";
    const std::vector<std::string> lines = Report(sections);
    // The INF path is longer than a path can be: not found. The enumerator is one the system has not.
    ASSERT_EQ(4u, lines.size()) << Joined(lines);
    EXPECT_EQ("12|INF_0 '" + Folder() + "\\" + longText + "': not found in the driver folder: " +
                  Code(ERROR_FILE_NOT_FOUND) + ", PIDVID '" + longText + "'",
              lines[0]);
    EXPECT_EQ("11|INF_0 PIDVID '" + longText + "' under every enumerator: no device", lines[1]);
    EXPECT_EQ("11|PIDVID_0 '" + longText + "' under '" + longText + "': no device", lines[2]);

    constexpr int kEntries = 3000;
    WriteBytes(m_driver / L"same.inf", "[Version]\r\n; " + Utf8(m_tag) + "\r\n");
    sections.clear();
    for (int i = 0; i < kEntries; ++i)
        sections += "[INF_" + std::to_string(i) + "]\r\nFILE=same.inf\r\n";
    for (int i = 0; i < kEntries; ++i)
        sections += "[PIDVID_" + std::to_string(i) + "]\r\nPIDVID=none_" + Utf8(m_tag) + "_" +
                    std::to_string(i) + "\r\nENUM=ROOT\r\n";
    const DWORD dwStart = GetTickCount();
    const std::vector<std::string> many = Report(sections);
    const DWORD dwMillis = GetTickCount() - dwStart;
    ASSERT_EQ(static_cast<size_t>(2 * kEntries + 1), many.size());
    EXPECT_EQ("12|INF_2999 '" + Folder() + "\\same.inf': found, not in the driver store", many[kEntries - 1]);
    EXPECT_EQ("11|PIDVID_2999 'none_" + Utf8(m_tag) + "_2999' under 'ROOT': no device",
              many[2 * kEntries - 1]);
    printf("3000 package and 3000 device entries reported in %lu ms\n", static_cast<unsigned long>(dwMillis));
}

namespace {
// Calls through the platform table that look at the driver store: folder searches and INF files
// opened for reading (the log's own file is written, not read).
int g_nSearches = 0;
int g_nInfOpens = 0;
HANDLE WINAPI CountedFind(LPCWSTR pszPattern, LPWIN32_FIND_DATAW pData) {
    ++g_nSearches;
    return FindFirstFileW(pszPattern, pData);
}
HANDLE WINAPI CountedOpen(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES pSa,
                          DWORD dwHow, DWORD dwFlags, HANDLE hTemplate) {
    g_nInfOpens += (dwAccess & GENERIC_WRITE) == 0 ? 1 : 0;
    return CreateFileW(pszPath, dwAccess, dwShare, pSa, dwHow, dwFlags, hTemplate);
}
} // namespace

// The lookup's cost does not grow with the entries: the INF folder is listed once per run, and each
// INF (the package's and every published one of its size) is read once, however many entries name it.
TEST_F(DriverStatus, TheStoreIsListedOnceAndEachInfReadOnce) {
    const std::string package = "[Version]\r\n; " + Utf8(m_tag) + " " + std::string(3000, 'p') + "\r\n";
    WriteBytes(m_driver / L"one.inf", package);
    wchar_t szWindows[MAX_PATH] = {};
    GetSystemWindowsDirectoryW(szWindows, MAX_PATH);
    constexpr int kCopies = 20;
    std::vector<std::wstring> copies; // published INF files of the package's size, other content
    for (int i = 0; i < kCopies; ++i) {
        copies.push_back(std::wstring(szWindows) + L"\\inf\\oem" + std::to_wstring(GetCurrentProcessId()) +
                         L"9" + std::to_wstring(i) + L".inf");
    }
    g_Platform.FindFirstFileW = CountedFind;
    g_Platform.CreateFileW = CountedOpen;
    struct COST {
        int nSearches, nInfOpens;
    };
    auto cost = [&](int nEntries, bool bCopies) {
        for (size_t i = 0; i < copies.size(); ++i) {
            std::string other = package;
            other[other.size() - 3] = static_cast<char>('A' + i); // never the package's 'p'
            if (bCopies)
                WriteBytes(copies[i], other);
            else
                DeleteFileW(copies[i].c_str());
        }
        std::string sections;
        for (int i = 0; i < nEntries; ++i)
            sections += "[INF_" + std::to_string(i) + "]\r\nFILE=one.inf\r\n";
        g_nSearches = g_nInfOpens = 0;
        const std::vector<std::string> lines = Report(sections);
        EXPECT_EQ("12|INF_" + std::to_string(nEntries - 1) + " '" + Folder() +
                      "\\one.inf': found, not in the driver store",
                  lines.at(static_cast<size_t>(nEntries - 1)));
        return COST{g_nSearches, g_nInfOpens};
    };
    const COST one = cost(1, false), hundred = cost(100, false);
    const COST oneWith = cost(1, true), hundredWith = cost(100, true);
    for (const std::wstring& copy : copies)
        DeleteFileW(copy.c_str());
    EXPECT_EQ(2, one.nSearches) << "oem*.inf, and the package's own name";
    EXPECT_EQ(1, one.nInfOpens) << "the package";
    EXPECT_EQ(kCopies, oneWith.nInfOpens - one.nInfOpens) << "each copy of the package's size once";
    EXPECT_EQ(one.nSearches, hundred.nSearches);
    EXPECT_EQ(one.nInfOpens, hundred.nInfOpens);
    EXPECT_EQ(oneWith.nSearches, hundredWith.nSearches);
    EXPECT_EQ(oneWith.nInfOpens, hundredWith.nInfOpens);
}

namespace {
std::wstring g_csAbsent; // the instance ID of the device the configuration manager says is unplugged
CONFIGRET WINAPI OneUnplugged(PULONG pnStatus, PULONG pnProblem, DEVINST hDevInst, ULONG) {
    wchar_t szId[200] = {};
    CM_Get_Device_IDW(hDevInst, szId, 200, 0);
    *pnStatus = 0;
    *pnProblem = 0;
    return _wcsicmp(szId, g_csAbsent.c_str()) == 0 ? CR_NO_SUCH_DEVINST : CR_SUCCESS;
}
bool SetCompatibleIds(const std::wstring& instanceId, const std::wstring& ids) {
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA d = {};
    d.cbSize = sizeof(d);
    const std::wstring multi = ids + L'\0' + L'\0';
    const bool ok = SetupDiOpenDeviceInfoW(hSet, instanceId.c_str(), nullptr, 0, &d) &&
                    SetupDiSetDeviceRegistryPropertyW(hSet, &d, SPDRP_COMPATIBLEIDS,
                                                      reinterpret_cast<const BYTE*>(multi.data()),
                                                      static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
    SetupDiDestroyDeviceInfoList(hSet);
    return ok;
}
} // namespace

// A package's PIDVID shows the devices its update would bind (plugged in, a hardware or compatible ID
// equal, any case); a device entry shows those /Remove removes (first hardware ID contains the pattern,
// plugged in or not), and /Remove then takes exactly those.
TEST_F(DriverStatus, PackageDevicesByTheUpdateRuleDeviceEntriesByRemovesOwn) {
    const std::wstring id = L"HALVST\\VID_" + m_tag;
    const std::wstring later = m_devices.Add({L"HALVST\\O_" + m_tag, id});  // equal, not first
    const std::wstring longer = m_devices.Add({id + L"&REV_01"});           // first contains it
    const std::wstring compatible = m_devices.Add({L"HALVST\\C_" + m_tag}); // equal compatible ID
    const std::wstring unplugged = m_devices.Add({id});                     // equal, not present
    for (const std::wstring& d : m_devices.Ids())
        ASSERT_FALSE(d.empty());
    ASSERT_TRUE(SetCompatibleIds(compatible, L"halvst\\vid_" + Lower(m_tag)));
    g_csAbsent = unplugged;
    g_Platform.CM_Get_DevNode_Status = OneUnplugged;
    const std::string pattern = "vid_" + Utf8(m_tag);
    const std::vector<std::string> lines =
        Report("[INF_0]\r\nFILE=gone.inf\r\nPIDVID=" + Utf8(id) + "\r\n[PIDVID_0]\r\nPIDVID=" + pattern +
               "\r\nENUM=ROOT\r\n");
    auto devicesAfter = [&](const std::string& head) {
        std::vector<std::string> ids;
        const size_t at = Find(lines, head);
        EXPECT_NE(std::string::npos, at) << head << "\n" << Joined(lines);
        for (size_t i = at + 1; at != std::string::npos && i < lines.size() && lines[i].find("|  ") == 2; ++i)
            ids.push_back(lines[i].substr(5, lines[i].find(' ', 5) - 5));
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<std::string> bound = {Utf8(later), Utf8(compatible)};
    std::vector<std::string> removed = {Utf8(longer), Utf8(unplugged)};
    std::sort(bound.begin(), bound.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(bound, devicesAfter("11|INF_0 PIDVID '" + Utf8(id) + "' under every enumerator: 2 devices"));
    EXPECT_EQ(removed, devicesAfter("11|PIDVID_0 '" + pattern + "' under 'ROOT': 2 devices"));

    // One rule: what /Status showed for the device entry is what /Remove takes.
    RemoveDriver({std::wstring(pattern.begin(), pattern.end()), L"ROOT"});
    for (const std::wstring& d : m_devices.Ids()) {
        const bool bShown = std::find(removed.begin(), removed.end(), Utf8(d)) != removed.end();
        EXPECT_EQ(!bShown, DeviceExists(d)) << Utf8(d);
    }
}

// modemtest.cer as /Install takes it, also as a serialized certificate.
TEST_F(DriverStatus, ASerializedCertificateIsReadAsInstallReadsIt) {
    const void* pContext = nullptr;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                                 CERT_QUERY_CONTENT_FLAG_CERT, CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, &pContext));
    PCCERT_CONTEXT pCert = static_cast<PCCERT_CONTEXT>(pContext);
    DWORD cb = 0;
    ASSERT_TRUE(CertSerializeCertificateStoreElement(pCert, 0, nullptr, &cb));
    std::string serialized(cb, '\0');
    ASSERT_TRUE(
        CertSerializeCertificateStoreElement(pCert, 0, reinterpret_cast<BYTE*>(serialized.data()), &cb));
    CertFreeCertificateContext(pCert);
    WriteBytes(m_program / L"modemtest.cer", serialized);
    const std::vector<std::string> lines = Report("");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("11|Certificate '" + Utf8(m_program / L"modemtest.cer") +
                  "': thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0",
              lines[0]);
}
