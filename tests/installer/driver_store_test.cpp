#include <gtest/gtest.h>
#include "console_log.h"
#include "driver_remove.h"
#include "driver_store.h"
#include "install_ini.h"
#include "os_identity.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "on_wine.h"

using namespace testsupport;

namespace {
// The published INF names whose content equals the given bytes.
std::vector<std::wstring> PublishedCopies(const std::string& content) {
    std::vector<std::wstring> out;
    for (const std::wstring& path : PublishedInfs([&](const std::string& c) { return c == content; }))
        out.push_back(path.substr(path.rfind(L'\\') + 1));
    return out;
}

class DriverStore : public ::testing::Test {
  protected:
    DriverStore() {
        // Without the library every driver-store call takes the setup API.
        UnloadDriverStoreLibrary();
        g_Platform.DIFXAPISetLogCallbackW = nullptr;
        g_Platform.DriverPackagePreinstallW = nullptr;
        g_Platform.DriverPackageUninstallW = nullptr;
        m_content = ReadBytes(FromUnixPath(EXAMPLES_DIR "/halvmdm.inf"));
        // A package of its own, so nothing another test put in the store is touched.
        m_content += "; " + Utf8(m_dir.Path()) + "\r\n";
        m_inf = m_dir / L"halvmdm.inf";
        WriteBytes(m_inf, m_content);
    }
    ~DriverStore() override {
        for (const std::wstring& name : PublishedCopies(m_content)) {
            DeleteFileW((InfFolder() + L"\\" + name).c_str());
        }
    }
    PlatformScope m_scope;
    TempDir m_dir;
    std::string m_content;
    std::wstring m_inf;
};
} // namespace

TEST_F(DriverStore, SetupApiPutsThePackageInTheStoreAndTakesItOut) {
    ASSERT_FALSE(DriverStoreUsesDifx());
    ASSERT_GT(m_content.size(), 100u);
    EXPECT_EQ(0u, PreinstallDriverPackage(m_inf.c_str(), DRIVER_PACKAGE_FORCE | DRIVER_PACKAGE_LEGACY_MODE));
    ASSERT_EQ(1u, PublishedCopies(m_content).size());
    EXPECT_EQ(0u, PreinstallDriverPackage(m_inf.c_str(), DRIVER_PACKAGE_FORCE));
    EXPECT_EQ(1u, PublishedCopies(m_content).size()) << "a second preinstall reuses the published copy";

    BOOL reboot = FALSE;
    EXPECT_EQ(0u, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    EXPECT_TRUE(PublishedCopies(m_content).empty());
    EXPECT_EQ(ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    EXPECT_TRUE(PublishedCopies(m_content).empty()) << "the probe copy is taken out again";

    const std::wstring missing = m_dir / L"missing.inf";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), PreinstallDriverPackage(missing.c_str(), 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              UninstallDriverPackage(missing.c_str(), 0x26, &reboot));
}

TEST_F(DriverStore, LibraryIsLoadedOnlyFromTheProgramFolderWhenItIsThere) {
    EXPECT_FALSE(LoadDriverStoreLibrary(m_dir.Path()));
    EXPECT_FALSE(DriverStoreUsesDifx());
    EXPECT_FALSE(LoadDriverStoreLibrary(L""));

    WriteBytes(m_dir / L"DIFxAPI.dll", "not a library");
    EXPECT_FALSE(LoadDriverStoreLibrary(m_dir.Path()));
    EXPECT_FALSE(DriverStoreUsesDifx());

    NativeDriverStoreLibrary useTheFile;
    ASSERT_TRUE(CopyFileW(FromUnixPath(DIFX_DOUBLE).c_str(), (m_dir / L"DIFxAPI.dll").c_str(), FALSE));
    ASSERT_TRUE(LoadDriverStoreLibrary(m_dir.Path()));
    EXPECT_TRUE(DriverStoreUsesDifx());
    SetDriverStoreLogCallback(nullptr);
    EXPECT_EQ(0u, PreinstallDriverPackage(m_inf.c_str(), 0x15));
    EXPECT_TRUE(PublishedCopies(m_content).empty()) << "the library did the job, not the setup API";
    UnloadDriverStoreLibrary();
    EXPECT_FALSE(DriverStoreUsesDifx());
    EXPECT_EQ("Loaded\r\nSetLog null\r\nPreinstall 0x15 " + Utf8(m_inf) + "\r\n",
              ReadBytes(m_dir / L"difx_calls.txt"));
}

TEST_F(DriverStore, AnnouncedOncePerRun) {
    AppFixture app(AppFixture::SaveLog::One);
    g_TraceLog.Init(app.Name().c_str());
    StdoutCapture out;
    ResetDriverStoreAnnouncement();
    AnnounceDriverStore(L"C:\\Tools");
    AnnounceDriverStore(L"C:\\Tools");
    ResetDriverStoreAnnouncement();
    FakeDriverStack fake;
    AnnounceDriverStore(L"C:\\Tools");
    EXPECT_EQ("Driver store: setup API (no DIFxAPI.dll in 'C:\\Tools')\r\n"
              "Driver store: DIFxAPI.dll from 'C:\\Tools'\r\n",
              out.Text());
    const std::vector<std::string> log = LogMessages(app.LogFile());
    ASSERT_EQ(2u, log.size());
    EXPECT_NE(std::string::npos, log[0].find(") Driver store: setup API (no DIFxAPI.dll in 'C:\\Tools')"));
    EXPECT_NE(std::string::npos, log[1].find(") Driver store: DIFxAPI.dll from 'C:\\Tools'"));
}

namespace {
BOOL WINAPI RefuseUninstall(PCWSTR, DWORD, PVOID) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
int g_nCopies = 0;
BOOL WINAPI CountedCopy(PCWSTR, PCWSTR, DWORD, DWORD, PWSTR, DWORD, PDWORD, PWSTR*) {
    ++g_nCopies;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
} // namespace

// The published name is found by content among the INF files of the store, without copying anything
// into it: a store file with the package's name but other content is not it, one with another name
// and the same content is.
TEST_F(DriverStore, PublishedNameIsFoundByContentWithoutACopy) {
    g_nCopies = 0;
    g_Platform.SetupCopyOEMInfW = CountedCopy;
    const std::wstring own = InfFolder() + L"\\halvmdm.inf";
    const bool bOwnTaken = GetFileAttributesW(own.c_str()) != INVALID_FILE_ATTRIBUTES;
    const std::wstring oem = InfFolder() + L"\\oem" + std::to_wstring(GetCurrentProcessId()) + L"7.inf";
    const std::wstring other = InfFolder() + L"\\oem" + std::to_wstring(GetCurrentProcessId()) + L"8.inf";

    BOOL reboot = FALSE;
    EXPECT_TRUE(FindPublishedPackage(m_inf.c_str()).arNames.empty());
    EXPECT_EQ(ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));

    WriteBytes(other, m_content + "; changed\r\n");
    WriteBytes(oem, m_content);
    const PUBLISHED_PACKAGE found = FindPublishedPackage(m_inf.c_str());
    EXPECT_EQ(0u, found.dwError);
    EXPECT_EQ(std::vector<std::wstring>{oem.substr(oem.rfind(L'\\') + 1)}, found.arNames);
    if (!bOwnTaken) {
        // Wine keeps a package's own name when it is free: that name is looked at too.
        WriteBytes(own, m_content);
        EXPECT_EQ(2u, FindPublishedPackage(m_inf.c_str()).arNames.size());
        DeleteFileW(own.c_str());
    }

    // A removal the store refuses is the result, and the copy stays where it was.
    g_Platform.SetupUninstallOEMInfW = RefuseUninstall;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    EXPECT_TRUE(Exists(oem));
    g_Platform.SetupUninstallOEMInfW = m_scope.saved.SetupUninstallOEMInfW;
    EXPECT_EQ(0u, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    EXPECT_FALSE(Exists(oem));
    EXPECT_TRUE(Exists(other)) << "a file with other content is not the package";
    DeleteFileW(other.c_str());
    EXPECT_EQ(0, g_nCopies) << "nothing was copied into the store to find the name";
}

// A library file that is there but can't be loaded is not "no library": the announcement says it was
// not loaded and why, in red, and the setup API does the job.
TEST_F(DriverStore, LibraryThatCannotBeLoadedIsAnnouncedWithItsError) {
    AppFixture app(AppFixture::SaveLog::One);
    g_TraceLog.Init(app.Name().c_str());
    WriteBytes(m_dir / L"DIFxAPI.dll", "not a library");
    StdoutCapture out;
    ResetDriverStoreAnnouncement();
    EXPECT_FALSE(LoadDriverStoreLibrary(m_dir.Path()));
    AnnounceDriverStore(m_dir.Path());
    const std::string prefix =
        "Driver store: setup API (DIFxAPI.dll in '" + Utf8(m_dir.Path()) + "' not loaded: ";
    const std::string text = out.Text();
    EXPECT_EQ(0u, text.find(prefix)) << text;
    EXPECT_NE(std::string::npos, text.find("(0x", prefix.size())) << text;
    EXPECT_EQ(")\r\n", text.substr(text.size() - 3)) << text;
    const std::vector<std::string> log = LogMessages(app.LogFile());
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find(") " + prefix)) << log[0];

    // Absent again: back to the plain announcement.
    DeleteFileW((m_dir / L"DIFxAPI.dll").c_str());
    EXPECT_FALSE(LoadDriverStoreLibrary(m_dir.Path()));
    ResetDriverStoreAnnouncement();
    AnnounceDriverStore(m_dir.Path());
    EXPECT_NE(std::string::npos,
              out.Text().find("Driver store: setup API (no DIFxAPI.dll in '", text.size()));
}

namespace {
int g_nUninstalls = 0;
// Refuses the first published name it is asked to take out, and takes out the others.
BOOL WINAPI RefuseTheFirstUninstall(PCWSTR pszName, DWORD dwFlags, PVOID pReserved) {
    if (g_nUninstalls++ == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return SetupUninstallOEMInfW(pszName, dwFlags, pReserved);
}
} // namespace

// A package signed again is published a second time with the same INF, and a device binds to whichever
// copy is left: the uninstall takes out every copy; the first failure is the result, and the other
// copies still go.
TEST_F(DriverStore, EveryPublishedCopyIsUninstalled) {
    const std::wstring stem = InfFolder() + L"\\oem" + std::to_wstring(GetCurrentProcessId());
    const std::vector<std::wstring> copies = {stem + L"1.inf", stem + L"2.inf"};
    for (const std::wstring& copy : copies)
        WriteBytes(copy, m_content);
    ASSERT_EQ(2u, FindPublishedPackage(m_inf.c_str()).arNames.size());
    BOOL reboot = FALSE;
    EXPECT_EQ(0u, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    for (const std::wstring& copy : copies)
        EXPECT_FALSE(Exists(copy)) << Utf8(copy);

    for (const std::wstring& copy : copies)
        WriteBytes(copy, m_content);
    g_nUninstalls = 0;
    g_Platform.SetupUninstallOEMInfW = RefuseTheFirstUninstall;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
    EXPECT_EQ(2, g_nUninstalls) << "the second copy is still taken out";
    EXPECT_EQ(1u, PublishedCopies(m_content).size()) << "the refused copy stays";
}

// What Windows's rule gives for a device name: one that opens and is no disk file is refused as not a
// disk file; one that does not open fails with the open's own error.
DWORD DeviceNameError(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    const DWORD dwType = GetFileType(h);
    CloseHandle(h);
    return dwType == FILE_TYPE_DISK ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INF_NOT_A_DISK_FILE);
}

// A name that opens no disk file (the null device, the console, a serial port) and an empty INF are
// not read and match nothing, not even an empty published INF, which the uninstall then leaves alone.
TEST_F(DriverStore, OnlyADiskFileWithContentIsReadAndMatched) {
    const std::wstring empty = InfFolder() + L"\\oem" + std::to_wstring(GetCurrentProcessId()) + L"0.inf";
    WriteBytes(empty, "");
    WriteBytes(m_dir / L"empty.inf", "");
    const struct {
        const wchar_t* name;
        DWORD dwError;
        const char* wineDifference; // where Wine never reaches the device check, and what it answers
    } cases[] = {
        {L"empty.inf", ERROR_INF_EMPTY, nullptr},
        {L"NUL", ERROR_INF_NOT_A_DISK_FILE, nullptr},
        // Wine opens COM1 as a character device, as Windows does on a machine with that port.
        {L"COM1", ERROR_INF_NOT_A_DISK_FILE, nullptr},
        {L"CON", ERROR_INF_NOT_A_DISK_FILE, "CON does not open without a console (error 6)"},
        {L"COM3", ERROR_INF_NOT_A_DISK_FILE, "COM3 does not open, there is no such port (error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        const std::wstring inf = m_dir / c.name;
        // A machine without the port, or without a console, fails the open itself: that error, then.
        DWORD dwExpected = c.dwError;
        const DWORD dwOpen = c.dwError == ERROR_INF_EMPTY ? c.dwError : DeviceNameError(inf);
        if (dwOpen != c.dwError) {
            if (OnWine()) {
                ASSERT_NE(nullptr, c.wineDifference) << "Wine no longer opens it: " << dwOpen;
                WineDiffers(c.wineDifference);
                EXPECT_EQ(wcscmp(c.name, L"CON") == 0 ? 6u : 2u, dwOpen) << "Wine answers otherwise now";
            }
            dwExpected = dwOpen;
        }
        const PUBLISHED_PACKAGE found = FindPublishedPackage(inf.c_str());
        EXPECT_EQ(dwExpected, found.dwError);
        EXPECT_TRUE(found.bPackageUnreadable);
        EXPECT_TRUE(found.arNames.empty());
        BOOL reboot = FALSE;
        EXPECT_EQ(found.dwError, UninstallDriverPackage(inf.c_str(), 0x26, &reboot));
        EXPECT_TRUE(Exists(empty)) << "an empty published INF is not the package";
    }
    DeleteFileW(empty.c_str());
}

namespace {
std::wstring g_csBusy; // a published INF that Windows is writing at this moment
HANDLE WINAPI BusyFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES pSa, DWORD dwHow,
                       DWORD dwFlags, HANDLE hTemplate) {
    if (_wcsicmp(pszPath, g_csBusy.c_str()) == 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(pszPath, dwAccess, dwShare, pSa, dwHow, dwFlags, hTemplate);
}
} // namespace

// A published INF of the package's size that can't be read is passed over: the package is found in
// another copy, and the unreadable one is named beside it (it may be the package too); an uninstall
// says in red that it stays. When nothing matched, the failed read is the lookup's failure.
TEST_F(DriverStore, AnUnreadableCandidateIsSkippedAndNamed) {
    const std::wstring stem = InfFolder() + L"\\oem" + std::to_wstring(GetCurrentProcessId());
    const std::wstring busy = stem + L"3.inf", copy = stem + L"4.inf";
    WriteBytes(busy, m_content);
    WriteBytes(copy, m_content);
    g_csBusy = busy;
    g_Platform.CreateFileW = BusyFile;
    const PUBLISHED_PACKAGE found = FindPublishedPackage(m_inf.c_str());
    EXPECT_EQ(0u, found.dwError);
    EXPECT_EQ(std::vector<std::wstring>{copy.substr(copy.rfind(L'\\') + 1)}, found.arNames);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), found.dwUnreadCopy);
    EXPECT_EQ(0, _wcsicmp(busy.c_str(), found.csUnreadCopy.c_str())) << Utf8(found.csUnreadCopy);
    {
        StdoutCapture out;
        BOOL reboot = FALSE;
        EXPECT_EQ(0u, UninstallDriverPackage(m_inf.c_str(), 0x26, &reboot));
        char szCode[16];
        snprintf(szCode, sizeof(szCode), "(0x%08x)", static_cast<unsigned>(ERROR_SHARING_VIOLATION));
        const std::string line = "Published copy '" + Utf8(found.csUnreadCopy) +
                                 "' not readable: " + Utf8(ErrorText(ERROR_SHARING_VIOLATION)) + szCode +
                                 ", not uninstalled";
        EXPECT_EQ(std::vector<std::string>{line}, Lines(out.Text()));
        EXPECT_TRUE(Exists(busy));
        EXPECT_FALSE(Exists(copy));
        WriteBytes(copy, m_content);
    }

    DeleteFileW(copy.c_str());
    const PUBLISHED_PACKAGE none = FindPublishedPackage(m_inf.c_str());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), none.dwError);
    EXPECT_FALSE(none.bPackageUnreadable);
    EXPECT_EQ(0, _wcsicmp(busy.c_str(), none.csFailedPath.c_str())) << Utf8(none.csFailedPath);
    EXPECT_TRUE(none.arNames.empty());
    DeleteFileW(busy.c_str());
}

// INF_0 and INF_1 naming the same INF under /Uninstall: the first entry takes the package out, and the
// run's lookup forgets the copy it took, so the second entry finds the package no longer in the driver
// store (the setup API's own code) instead of uninstalling a copy that is gone.
TEST_F(DriverStore, ASecondEntryForTheSameInfFindsThePackageGone) {
    ASSERT_TRUE(SetupCopyOEMInfW(m_inf.c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(1u, PublishedCopies(m_content).size());
    INST_INF stEntry;
    stEntry.csINF = m_inf;
    g_arInstINF = {stEntry, stEntry};
    StdoutCapture out;
    UninstallDriver();
    g_arInstINF.clear();
    EXPECT_TRUE(PublishedCopies(m_content).empty());
    std::vector<std::string> results;
    for (const std::string& line : Lines(out.Text())) {
        if (line.rfind("UninstallDriverInf, ", 0) == 0)
            results.push_back(line.substr(0, line.find(", csINF=")));
    }
    const std::string notInStore = std::to_string(static_cast<int>(ERROR_DRIVER_PACKAGE_NOT_IN_STORE_CODE));
    const std::string os = "UninstallDriverInf, nOsVer=" + std::to_string(g_nOsVer);
    EXPECT_EQ((std::vector<std::string>{os + ", iResult=0", os + ", iResult=" + notInStore}), results)
        << out.Text();
}
