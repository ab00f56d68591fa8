// The field log as a support engineer meets it: the SaveLog switch in Wine's real registry, the
// folder and file under a stand-in for the common application data folder, the unusable cases that
// leave it off, the move past 1 MiB, and several processes appending at once.
#include "service_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSwitchKey[] = L"SOFTWARE\\Tolvane";
constexpr LONGLONG kCap = 1024 * 1024;

TEST(LogSwitchTest, OnlyANonZeroFourByteDwordInTheSixtyFourBitViewSwitchesTheLogOn) {
    const DWORD dwOne = 1, dwZero = 0, dwSeven = 7;
    const unsigned long long qwOne = 1;
    const BYTE abFour[] = {1, 0, 0, 0}, abTwo[] = {1, 0};
    const wchar_t szOne[] = L"1";
    const struct {
        const char* pszName;
        DWORD dwType; // REG_NONE with no data: the value is absent
        const void* pData;
        DWORD cbData;
        bool bOn;
    } cases[] = {
        {"absent", REG_NONE, nullptr, 0, false},
        {"DWORD 0", REG_DWORD, &dwZero, 4, false},
        {"DWORD 1", REG_DWORD, &dwOne, 4, true},
        {"DWORD 7", REG_DWORD, &dwSeven, 4, true},
        {"big-endian DWORD", REG_DWORD_BIG_ENDIAN, &dwOne, 4, false},
        {"QWORD 1", REG_QWORD, &qwOne, 8, false},
        {"string 1", REG_SZ, szOne, sizeof(szOne), false},
        {"four binary bytes", REG_BINARY, abFour, 4, false},
        {"two-byte DWORD", REG_DWORD, abTwo, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        SaveLogValue value;
        if (c.pData != nullptr)
            value.Set(c.dwType, c.pData, c.cbData);
        EXPECT_EQ(c.bOn, CMLogSwitchedOn());
    }
    {
        SCOPED_TRACE("no key");
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSwitchKey, 0, KEY_READ | KEY_WOW64_64KEY, &hKey) ==
            ERROR_SUCCESS)
            RegCloseKey(hKey);
        else
            EXPECT_FALSE(CMLogSwitchedOn());
    }
    {
        // The installer's command with /reg:64 writes the 64-bit view; the 32-bit view's value (what
        // this 32-bit program would see without asking for the 64-bit view) does not count.
        SCOPED_TRACE("only in the 32-bit view");
        SaveLogValue value(KEY_WOW64_32KEY);
        value.SetDword(1);
        EXPECT_FALSE(CMLogSwitchedOn());
    }
}

// --- Opening at the start of a run -----------------------------------------------------------------

std::wstring g_csCommonData; // what the shell answers for the common application data folder
int g_nFolderCsidl;

HRESULT WINAPI FakeCommonDataFolder(HWND, int nFolder, HANDLE, DWORD, LPWSTR pszPath) {
    g_nFolderCsidl = nFolder;
    wcsncpy(pszPath, g_csCommonData.c_str(), MAX_PATH - 1);
    pszPath[MAX_PATH - 1] = L'\0';
    return S_OK;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
    DWORD dwAttributes = GetFileAttributesW(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD dwWritten = 0;
    WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &dwWritten, nullptr);
    CloseHandle(hFile);
}

class FieldLogTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_EQ(nullptr, g_hLogFile);
        m_csCommonData = MakeTempFolder();
        g_csCommonData = m_csCommonData;
        g_nFolderCsidl = -1;
        g_Platform.SHGetFolderPathW = FakeCommonDataFolder;
    }
    void TearDown() override {
        CMCloseLog();
        RemoveTempFolder(m_csCommonData);
        ServiceTest::TearDown();
    }
    std::wstring Folder() const { return m_csCommonData + L"\\Tolvane"; }
    std::wstring LogPath() const { return Folder() + L"\\Senquill.log"; }

    std::wstring m_csCommonData;
};

TEST_F(FieldLogTest, OffLeavesNoFolderNoFileAndNothingOpen) {
    SaveLogValue value;
    value.SetDword(0);
    CMOpenLog();
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
    EXPECT_EQ(nullptr, g_hLogFile);
    EXPECT_FALSE(Exists(Folder()));
    EXPECT_EQ(-1, g_nFolderCsidl) << "off: the folder is not even asked for";
}

TEST_F(FieldLogTest, OnMakesTheFolderAndAppendsAcrossRuns) {
    SaveLogValue value;
    value.SetDword(1);
    CMOpenLog();
    EXPECT_EQ(CSIDL_COMMON_APPDATA, g_nFolderCsidl);
    ASSERT_NE(nullptr, g_hLogFile);
    EXPECT_TRUE(IsDirectory(Folder()));
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
    // Opened once per run: a second call keeps the open log.
    HANDLE hOpen = g_hLogFile;
    CMOpenLog();
    EXPECT_EQ(hOpen, g_hLogFile);
    // The file can be read while the log is open, as a support engineer would.
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-install)"}),
              Messages(ParseLogFile(ReadWholeFile(LogPath()))));
    CMCloseLog();

    // The next run appends.
    CMOpenLog();
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-begin");
    CMCloseLog();
    bool bBom = false;
    std::vector<LogLine> lines = ParseLogFile(ReadWholeFile(LogPath()), &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Execute the command(-install)",
                                         L"ACTION: Execute the command(-begin)"}),
              Messages(lines));
}

// Wine keeps no access rules on its files: what the folder is made with is checked on the way in.
std::vector<BYTE> g_FolderSecurity;
BOOL WINAPI RecordingCreateDirectory(LPCWSTR pszPath, LPSECURITY_ATTRIBUTES pAttributes) {
    g_FolderSecurity.clear();
    if (pAttributes != nullptr && pAttributes->lpSecurityDescriptor != nullptr) {
        auto* pBytes = static_cast<const BYTE*>(pAttributes->lpSecurityDescriptor);
        g_FolderSecurity.assign(pBytes,
                                pBytes + GetSecurityDescriptorLength(pAttributes->lpSecurityDescriptor));
    }
    return ::CreateDirectoryW(pszPath, pAttributes);
}

TEST_F(FieldLogTest, TheFolderItMakesLetsOnlySystemAndAdministratorsChangeIt) {
    SaveLogValue value;
    value.SetDword(1);
    g_Platform.CreateDirectoryW = RecordingCreateDirectory;
    CMOpenLog();
    ASSERT_TRUE(IsDirectory(Folder()));
    ASSERT_FALSE(g_FolderSecurity.empty());
    PSECURITY_DESCRIPTOR pSecurity = g_FolderSecurity.data();
    SECURITY_DESCRIPTOR_CONTROL wControl = 0;
    DWORD dwRevision = 0;
    GetSecurityDescriptorControl(pSecurity, &wControl, &dwRevision);
    EXPECT_TRUE(wControl & SE_DACL_PROTECTED) << "nothing inherited from the common data folder";
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pDacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(pSecurity, &bPresent, &pDacl, &bDefaulted));
    ASSERT_TRUE(bPresent);
    ASSERT_NE(nullptr, pDacl);
    const struct {
        WELL_KNOWN_SID_TYPE sid;
        ACCESS_MASK access;
    } expected[] = {{WinLocalSystemSid, FILE_ALL_ACCESS},
                    {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                    {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
    ASSERT_EQ(3u, pDacl->AceCount);
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        SCOPED_TRACE(i);
        ACCESS_ALLOWED_ACE* pAce = nullptr;
        ASSERT_TRUE(GetAce(pDacl, i, reinterpret_cast<void**>(&pAce)));
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, pAce->Header.AceType);
        EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, pAce->Header.AceFlags);
        EXPECT_EQ(expected[i].access, pAce->Mask);
        EXPECT_TRUE(IsWellKnownSid(&pAce->SidStart, expected[i].sid));
    }
}

TEST_F(FieldLogTest, AnUnusableLogStaysOffAndLeavesWhatItFoundAlone) {
    SaveLogValue value;
    value.SetDword(1);
    HANDLE hHeld = INVALID_HANDLE_VALUE;
    const struct {
        const char* pszName;
        std::function<void()> arrange;
        std::function<void()> check;
    } cases[] = {
        {"a file where the folder should be", [&] { WriteFileBytes(Folder(), "not a folder"); },
         [&] { EXPECT_EQ("not a folder", ReadWholeFile(Folder())); }},
        {"a folder where the file should be",
         [&] {
             CreateDirectoryW(Folder().c_str(), nullptr);
             CreateDirectoryW(LogPath().c_str(), nullptr);
         },
         [&] { EXPECT_TRUE(IsDirectory(LogPath())); }},
        {"the file held by another program without sharing",
         [&] {
             CreateDirectoryW(Folder().c_str(), nullptr);
             hHeld = CreateFileW(LogPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 0, nullptr);
             ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
         },
         [&] {
             LARGE_INTEGER liSize = {};
             GetFileSizeEx(hHeld, &liSize);
             EXPECT_EQ(0, liSize.QuadPart);
             CloseHandle(hHeld);
         }},
        {"a path too long for the old file's name",
         // 259 characters in all would be the limit: "\Tolvane" fits, "\Senquill.old.log" does not.
         [&] { g_csCommonData = L"C:\\" + std::wstring(259 - 3 - 8 - 17 + 1, L'd'); },
         [&] { g_csCommonData = m_csCommonData; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.arrange();
        CMOpenLog();
        EXPECT_EQ(nullptr, g_hLogFile);
        // As with the log off: the message is not even formatted.
        int nSentinel = -1;
        CMWriteLog(L"ACTION: %s%n\r\n", L"abc", &nSentinel);
        EXPECT_EQ(-1, nSentinel);
        c.check();
        RemoveTempFolder(Folder());
        DeleteFileW(Folder().c_str());
    }
}

// --- Moving a full log aside -------------------------------------------------------------------------

// A message of about 400 bytes with a running number.
void WriteNumbered(int n) {
    CMWriteLog(L"INFO: line %06d %s.\r\n", n, std::wstring(380, L'z').c_str());
}

// The running numbers of a file's lines; every line must be whole.
std::vector<int> Numbers(const std::wstring& path, bool* pbBom = nullptr) {
    std::vector<int> numbers;
    for (const LogLine& l : ParseLogFile(ReadWholeFile(path), pbBom)) {
        EXPECT_TRUE(l.bWellFormed) << l.raw.substr(0, 80);
        int n = -1;
        swscanf(l.message.c_str(), L"INFO: line %d", &n);
        numbers.push_back(n);
    }
    return numbers;
}

std::vector<int> Range(int from, int to) {
    std::vector<int> numbers;
    for (int n = from; n < to; ++n)
        numbers.push_back(n);
    return numbers;
}

LONGLONG FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA stData = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &stData))
        return -1;
    return (static_cast<LONGLONG>(stData.nFileSizeHigh) << 32) | stData.nFileSizeLow;
}

TEST_F(FieldLogTest, PastOneMebibyteTheLogMovesToTheOldFileAndStartsAgain) {
    LogCapture log;
    // A reader that tails the log, as support tools do, keeps its handle through the move.
    HANDLE hTail = CreateFileW(log.LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hTail);
    int n = 0;
    while (!Exists(log.OldLogPath()) && n < 10000)
        WriteNumbered(n++);
    const int nFirstMove = n;
    ASSERT_TRUE(Exists(log.OldLogPath()));
    EXPECT_GT(FileSize(log.OldLogPath()), kCap);
    EXPECT_LT(FileSize(log.OldLogPath()), kCap + 600) << "moved as soon as it passed the cap";
    bool bBom = false;
    EXPECT_EQ(Range(0, nFirstMove), Numbers(log.OldLogPath(), &bBom));
    EXPECT_TRUE(bBom);
    EXPECT_EQ(0, FileSize(log.LogPath())) << "started again";
    WriteNumbered(n++);
    EXPECT_EQ(Range(nFirstMove, n), Numbers(log.LogPath(), &bBom));
    EXPECT_TRUE(bBom) << "the new file starts with its own mark";
    char abTail[3] = {};
    DWORD dwRead = 0;
    EXPECT_TRUE(ReadFile(hTail, abTail, 3, &dwRead, nullptr));
    EXPECT_EQ("\xEF\xBB\xBF", std::string(abTail, dwRead)) << "the reader's handle sees the new file";
    CloseHandle(hTail);

    // The second move replaces the first old file: at most about 2 MiB are kept.
    while (FileSize(log.LogPath()) > 0 && n < 20000)
        WriteNumbered(n++);
    EXPECT_EQ(Range(nFirstMove, n), Numbers(log.OldLogPath()));
    EXPECT_EQ(0, FileSize(log.LogPath()));
}

TEST_F(FieldLogTest, AnOldFileInUseDelaysTheMoveWithoutLosingLines) {
    LogCapture log;
    WriteFileBytes(log.OldLogPath(), "held");
    HANDLE hHeld = CreateFileW(log.OldLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    int n = 0;
    while (FileSize(log.LogPath()) <= kCap + 4000)
        WriteNumbered(n++);
    EXPECT_EQ("held", ReadWholeFile(log.OldLogPath()));
    CloseHandle(hHeld);
    WriteNumbered(n++);
    EXPECT_EQ(Range(0, n), Numbers(log.OldLogPath()));
    EXPECT_EQ(0, FileSize(log.LogPath()));
}

// --- Several processes appending at once ---------------------------------------------------------

constexpr wchar_t kChildVariable[] = L"SENQUILL_LOG_CHILD"; // "<folder>|<start event name>"
constexpr int kChildLines = 1500;

// Run by the test below in child processes of this test program; skipped in an ordinary run.
TEST(LogChildProcess, AppendsNumberedLines) {
    wchar_t szTask[1024] = {};
    if (GetEnvironmentVariableW(kChildVariable, szTask, 1024) == 0)
        GTEST_SKIP() << "only run as a child of LogProcessesTest";
    std::wstring task = szTask;
    size_t bar = task.find(L'|');
    ASSERT_NE(std::wstring::npos, bar);
    ASSERT_TRUE(CMOpenLogInFolder(task.substr(0, bar).c_str()));
    HANDLE hStart = OpenEventW(SYNCHRONIZE, FALSE, task.substr(bar + 1).c_str());
    ASSERT_NE(nullptr, hStart);
    WaitForSingleObject(hStart, 30000);
    CloseHandle(hStart);
    for (int n = 0; n < kChildLines; ++n)
        WriteNumbered(n);
    CMCloseLog();
}

TEST_F(FieldLogTest, ProcessesAppendingAtOnceGiveOnlyWholeLinesAndLoseNone) {
    LogCapture log;
    std::wstring eventName = L"Local\\SenquillLogTest" + std::to_wstring(GetCurrentProcessId());
    HANDLE hStart = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, hStart);
    wchar_t szSelf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    SetEnvironmentVariableW(kChildVariable, (log.Folder() + L"|" + eventName).c_str());
    std::wstring commandLine =
        L"\"" + std::wstring(szSelf) + L"\" --gtest_filter=LogChildProcess.AppendsNumberedLines";
    HANDLE hNul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::vector<PROCESS_INFORMATION> children;
    for (int i = 0; i < 2; ++i) {
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = hNul;
        PROCESS_INFORMATION pi = {};
        std::wstring line = commandLine;
        ASSERT_TRUE(
            CreateProcessW(szSelf, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
        children.push_back(pi);
    }
    SetEnvironmentVariableW(kChildVariable, nullptr);
    Sleep(300); // both children are waiting for the start
    SetEvent(hStart);
    for (int n = 0; n < kChildLines; ++n)
        WriteNumbered(n);
    std::map<DWORD, int> processes;
    processes[GetCurrentProcessId()] = 0;
    for (PROCESS_INFORMATION& pi : children) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
        DWORD dwExit = 1;
        GetExitCodeProcess(pi.hProcess, &dwExit);
        EXPECT_EQ(0u, dwExit);
        processes[pi.dwProcessId] = 0;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(hNul);
    CloseHandle(hStart);

    // 4500 lines of about 440 bytes: the log passed 1 MiB once while all three were writing.
    ASSERT_TRUE(Exists(log.OldLogPath()));
    std::string old = ReadWholeFile(log.OldLogPath()), current = ReadWholeFile(log.LogPath());
    EXPECT_EQ("\xEF\xBB\xBF", old.substr(0, 3));
    EXPECT_EQ("\xEF\xBB\xBF", current.substr(0, 3));
    std::vector<LogLine> lines = ParseLogFile(old);
    for (const LogLine& l : ParseLogFile(current))
        lines.push_back(l);
    // Whole lines only, each process's lines complete and in its own order, and the processes'
    // lines interleaved (they really wrote at the same time).
    int nSwitches = 0;
    DWORD dwLast = 0;
    for (const LogLine& l : lines) {
        ASSERT_TRUE(l.bWellFormed) << l.raw.substr(0, 80);
        ASSERT_TRUE(processes.count(l.dwProcessId)) << l.raw.substr(0, 80);
        int n = -1;
        swscanf(l.message.c_str(), L"INFO: line %d", &n);
        EXPECT_EQ(processes[l.dwProcessId]++, n) << "process " << l.dwProcessId;
        nSwitches += dwLast != 0 && dwLast != l.dwProcessId;
        dwLast = l.dwProcessId;
    }
    for (const auto& [dwProcessId, nLines] : processes)
        EXPECT_EQ(kChildLines, nLines) << "process " << dwProcessId;
    EXPECT_GT(nSwitches, 2) << "the writers took turns";
    printf("3 processes, %zu lines, the writer changed %d times\n", lines.size(), nSwitches);
}

} // namespace
