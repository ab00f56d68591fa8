// The field log as a support engineer meets it: the SaveLog switch in Wine's real registry, the
// folder and file under a stand-in for the common application data folder, the unusable cases that
// leave it off, folders and files that someone else prepared, the move past 1 MiB and the ceiling
// at 2 MiB, readers that lock or map the file, and several processes appending at once.
#include "on_wine.h"
#include "service_test_support.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSwitchKey[] = L"SOFTWARE\\Tolvane";
constexpr LONGLONG kCap = 1024 * 1024;
constexpr LONGLONG kCeiling = 2 * kCap;
constexpr wchar_t kFullMessage[] =
    L"ERROR: The log is full; later lines are dropped until it can be moved to Senquill.old.log.";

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
    } expected[] = {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}};
    ASSERT_EQ(2u, pDacl->AceCount);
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

// What each log file is made with, by name; Wine does not keep it either.
std::map<std::wstring, std::wstring> g_FileSecurity;
HANDLE WINAPI RecordingCreateFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare,
                                  LPSECURITY_ATTRIBUTES pAttributes, DWORD dwDisposition, DWORD dwFlags,
                                  HANDLE hTemplate) {
    std::wstring name = pszPath;
    name = name.substr(name.find_last_of(L'\\') + 1);
    LPWSTR pszText = nullptr;
    if (pAttributes != nullptr && ConvertSecurityDescriptorToStringSecurityDescriptorW(
                                      pAttributes->lpSecurityDescriptor, SDDL_REVISION_1,
                                      DACL_SECURITY_INFORMATION, &pszText, nullptr)) {
        g_FileSecurity[name] = pszText;
        LocalFree(pszText);
    }
    return ::CreateFileW(pszPath, dwAccess, dwShare, pAttributes, dwDisposition, dwFlags, hTemplate);
}

TEST_F(FieldLogTest, BothLogFilesAreMadeForSystemAndAdministratorsAlone) {
    g_FileSecurity.clear();
    LogCapture log;
    g_Platform.CreateFileW = RecordingCreateFile;
    // Reopened, and filled past 1 MiB so that the old file is made too.
    CMCloseLog();
    ASSERT_TRUE(CMOpenLogInFolder(log.Folder().c_str()));
    const std::wstring filler(400, L'x');
    for (int n = 0; n < 2700 && !Exists(log.OldLogPath()); ++n)
        CMWriteLog(L"INFO: %s\r\n", filler.c_str());
    ASSERT_TRUE(Exists(log.OldLogPath()));
    for (const wchar_t* pszName : {L"Senquill.log", L"Senquill.old.log"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(pszName)));
        // Protected, so nothing is inherited from the folder; no one else is named.
        EXPECT_EQ(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", g_FileSecurity[pszName]);
    }
}

// The access list a log file made by an older version has: the users' read access, inherited from
// that version's folder. Given for the file's own query (access list only), once; in one block freed
// with LocalFree, like the system's answer.
int g_nWideAnswers;
DWORD WINAPI OlderVersionsFile(HANDLE hObject, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* ppOwner,
                               PSID* ppGroup, PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurity) {
    if (type != SE_FILE_OBJECT || info != DACL_SECURITY_INFORMATION || g_nWideAnswers-- <= 0)
        return ::GetSecurityInfo(hObject, type, info, ppOwner, ppGroup, ppDacl, ppSacl, ppSecurity);
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FRFX;;;BU)", SDDL_REVISION_1, &pSecurity, nullptr))
        return GetLastError();
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    GetSecurityDescriptorDacl(pSecurity, &bPresent, ppDacl, &bDefaulted);
    *ppSecurity = pSecurity;
    return ERROR_SUCCESS;
}

TEST_F(FieldLogTest, ALogThatUsersMayOpenIsMovedAsideAndMadeAnewNotWrittenThrough) {
    std::wstring folder = MakeTempFolder();
    const std::string older =
        "\xEF\xBB\xBF[2014/03/05 09:07:03 004] [544:548] INFO: an older version's line.\r\n";
    WriteFileBytes(folder + L"\\Senquill.log", older);
    g_nWideAnswers = 1;
    g_Platform.GetSecurityInfo = OlderVersionsFile;
    ASSERT_TRUE(CMOpenLogInFolder(folder.c_str()));
    CMWriteLog(L"INFO: the new version's line.\r\n");
    CMCloseLog();
    EXPECT_EQ(older, ReadWholeFile(folder + L"\\Senquill.old.log")) << "moved aside whole";
    EXPECT_EQ((std::vector<std::wstring>{L"INFO: the new version's line."}),
              Messages(ParseLogFile(ReadWholeFile(folder + L"\\Senquill.log"))));
    RemoveTempFolder(folder);
}

// A token without administrator rights: not elevated, and not the system.
BOOL WINAPI NotElevated(HANDLE hToken, TOKEN_INFORMATION_CLASS what, LPVOID pInfo, DWORD cbInfo,
                        PDWORD pcbNeeded) {
    if (what == TokenElevation && cbInfo >= sizeof(TOKEN_ELEVATION)) {
        static_cast<TOKEN_ELEVATION*>(pInfo)->TokenIsElevated = 0;
        *pcbNeeded = sizeof(TOKEN_ELEVATION);
        return TRUE;
    }
    return ::GetTokenInformation(hToken, what, pInfo, cbInfo, pcbNeeded);
}

TEST_F(FieldLogTest, OnlyAnElevatedCommandOrTheSystemMakesTheFolder) {
    SaveLogValue value;
    value.SetDword(1);
    g_Platform.GetTokenInformation = NotElevated;
    CMOpenLog();
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-end");
    EXPECT_EQ(nullptr, g_hLogFile) << "no folder, no log";
    EXPECT_FALSE(Exists(Folder())) << "the folder would be that user's and refused from then on";

    // The folder that an elevated run (here this process as it is, an administrator) made is used
    // by the command without those rights too.
    g_Platform.GetTokenInformation = ::GetTokenInformation;
    CMOpenLog();
    ASSERT_TRUE(IsDirectory(Folder()));
    CMCloseLog();
    g_Platform.GetTokenInformation = NotElevated;
    CMOpenLog();
    EXPECT_NE(nullptr, g_hLogFile);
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

// The log's clock, and how often it tried to move the log aside (each try makes the old file anew).
ULONGLONG g_ullNow;
int g_nOldFileCreates, g_nMoveTries;

ULONGLONG WINAPI FakeTicks() {
    return g_ullNow;
}

HANDLE WINAPI CountingCreateFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare,
                                 LPSECURITY_ATTRIBUTES pAttributes, DWORD dwDisposition, DWORD dwFlags,
                                 HANDLE hTemplate) {
    std::wstring path = pszPath;
    if (path.size() >= 16 && path.compare(path.size() - 16, 16, L"Senquill.old.log") == 0)
        ++g_nOldFileCreates;
    return ::CreateFileW(pszPath, dwAccess, dwShare, pAttributes, dwDisposition, dwFlags, hTemplate);
}

// Each try to move the log aside first removes the old file.
BOOL WINAPI CountingDeleteFile(LPCWSTR pszPath) {
    ++g_nMoveTries;
    return ::DeleteFileW(pszPath);
}

// The log with a clock of its own and a count of its moves.
class FullLogTest : public FieldLogTest {
  protected:
    void SetUp() override {
        FieldLogTest::SetUp();
        g_ullNow = 5000;
        g_nOldFileCreates = 0;
        g_nMoveTries = 0;
        g_Platform.GetTickCount64 = FakeTicks;
        g_Platform.CreateFileW = CountingCreateFile;
        g_Platform.DeleteFileW = CountingDeleteFile;
    }
    // Writes numbered lines from *pn on until the log has passed cbSize (or the log stopped growing).
    void WriteUntil(const std::wstring& path, LONGLONG cbSize, int* pn) {
        for (int i = 0; FileSize(path) <= cbSize && i < 20000; ++i)
            WriteNumbered((*pn)++);
    }
};

TEST_F(FullLogTest, AnOldFileInUseDelaysTheMoveWithoutLosingLines) {
    LogCapture log;
    WriteFileBytes(log.OldLogPath(), "held");
    HANDLE hHeld = CreateFileW(log.OldLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    int n = 0;
    WriteUntil(log.LogPath(), kCap + 4000, &n);
    EXPECT_EQ("held", ReadWholeFile(log.OldLogPath()));
    CloseHandle(hHeld);
    g_ullNow += 60 * 1000; // the next try
    WriteNumbered(n++);
    EXPECT_EQ(Range(0, n), Numbers(log.OldLogPath()));
    EXPECT_EQ(0, FileSize(log.LogPath()));
}

// Lines of a full log: numbered lines from 0 on, then the one line that says it is full.
void ExpectFullLog(const std::wstring& path, int* pnKept) {
    std::vector<LogLine> lines = ParseLogFile(ReadWholeFile(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(kFullMessage, lines.back().message);
    int nFull = 0, nKept = 0;
    for (const LogLine& l : lines) {
        EXPECT_TRUE(l.bWellFormed) << l.raw.substr(0, 80);
        if (l.message == kFullMessage) {
            ++nFull;
            continue;
        }
        int nLine = -1;
        swscanf(l.message.c_str(), L"INFO: line %d", &nLine);
        EXPECT_EQ(nKept++, nLine);
    }
    EXPECT_EQ(1, nFull);
    *pnKept = nKept;
}

TEST_F(FullLogTest, AnOldFileThatCannotBeReplacedStopsTheLogAtTwoMebibytesAndIsTriedOnceAMinute) {
    LogCapture log;
    WriteFileBytes(log.OldLogPath(), "held");
    // A reader that holds the old file without letting it be deleted or written.
    HANDLE hHeld = CreateFileW(log.OldLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    int n = 0;
    WriteUntil(log.LogPath(), kCeiling, &n);
    for (int i = 0; i < 200; ++i)
        WriteNumbered(n++);
    EXPECT_LE(FileSize(log.LogPath()), kCeiling);
    EXPECT_GT(FileSize(log.LogPath()), kCeiling - 4000) << "filled up to the ceiling";
    int nKept = 0;
    ExpectFullLog(log.LogPath(), &nKept);
    EXPECT_LT(nKept, n) << "lines past the ceiling are dropped";
    EXPECT_EQ(1, g_nMoveTries) << "one try while the clock stood still, not one per line";
    EXPECT_EQ("held", ReadWholeFile(log.OldLogPath()));

    g_ullNow += 59 * 1000;
    WriteNumbered(n++);
    EXPECT_EQ(1, g_nMoveTries) << "less than a minute later";
    g_ullNow += 1000;
    WriteNumbered(n++);
    EXPECT_EQ(2, g_nMoveTries) << "a minute later";
    CloseHandle(hHeld);
    WriteNumbered(n++);
    EXPECT_EQ(2, g_nMoveTries) << "the minute counts from the last try";
    g_ullNow += 60 * 1000;
    WriteNumbered(n++); // dropped: the log is full, but moved aside now
    EXPECT_EQ(3, g_nMoveTries);
    ExpectFullLog(log.OldLogPath(), &nKept);
    EXPECT_EQ(0, FileSize(log.LogPath()));
    WriteNumbered(n);
    EXPECT_EQ(std::vector<int>{n}, Numbers(log.LogPath())) << "the log starts again";
}

TEST_F(FullLogTest, AMappedLogThatCannotBeCutIsCopiedOnceAMinuteAndStopsAtTwoMebibytes) {
    LogCapture log;
    int n = 0;
    WriteUntil(log.LogPath(), kCap - 2000, &n);
    // A reader that maps the log: Windows (and Wine) refuse to cut a mapped file.
    HANDLE hReader = CreateFileW(log.LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hReader);
    HANDLE hMapping = CreateFileMappingW(hReader, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(nullptr, hMapping);
    void* pView = MapViewOfFile(hMapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(nullptr, pView);

    WriteUntil(log.LogPath(), kCap, &n);
    EXPECT_EQ(1, g_nOldFileCreates);
    EXPECT_EQ(Range(0, n), Numbers(log.OldLogPath())) << "copied";
    WriteUntil(log.LogPath(), kCeiling, &n);
    for (int i = 0; i < 200; ++i)
        WriteNumbered(n++);
    EXPECT_EQ(1, g_nOldFileCreates) << "not copied again for every line";
    EXPECT_LE(FileSize(log.LogPath()), kCeiling);
    int nKept = 0;
    ExpectFullLog(log.LogPath(), &nKept);

    UnmapViewOfFile(pView);
    CloseHandle(hMapping);
    CloseHandle(hReader);
    g_ullNow += 60 * 1000;
    WriteNumbered(n++);
    EXPECT_EQ(2, g_nOldFileCreates);
    ExpectFullLog(log.OldLogPath(), &nKept);
    EXPECT_EQ(0, FileSize(log.LogPath()));
}

// --- Folders and files that someone else prepared --------------------------------------------

// The Unix name of a Windows path (under Wine); empty when there is none.
std::string UnixName(const std::wstring& path) {
    using UnixNameFn = char*(CDECL*)(LPCWSTR);
    auto pfnUnixName = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (pfnUnixName == nullptr)
        return "";
    char* pszName = pfnUnixName(path.c_str());
    if (pszName == nullptr)
        return "";
    std::string name = pszName;
    HeapFree(GetProcessHeap(), 0, pszName);
    return name;
}

// Starts a Unix command (Wine starts Unix programs too, but gives no handle to wait on) and waits
// until the path has come or gone.
void RunUnix(const std::string& command, const std::wstring& path, bool bExists) {
    std::wstring wide(command.begin(), command.end());
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ULONGLONG ullGiveUp = GetTickCount64() + 30000;
    while ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) != bExists &&
           GetTickCount64() < ullGiveUp)
        Sleep(10);
    ASSERT_EQ(bExists, GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) << command;
}

// A Unix symbolic link, which is how Wine shows a link or mount point (Wine's CreateSymbolicLinkW
// does nothing): "name" inside an existing folder, leading to target.
void MakeUnixLink(const std::wstring& folder, const std::wstring& name, const std::wstring& target) {
    std::string unixFolder = UnixName(folder), unixTarget = UnixName(target);
    ASSERT_NE("", unixFolder) << "runs under Wine";
    ASSERT_NE("", unixTarget);
    RunUnix("/bin/ln -s \"" + unixTarget + "\" \"" + unixFolder + "/" +
                std::string(name.begin(), name.end()) + "\"",
            folder + L"\\" + name, true);
}

void RemoveUnixLink(const std::wstring& folder, const std::wstring& name) {
    RunUnix("/bin/rm -f \"" + UnixName(folder) + "/" + std::string(name.begin(), name.end()) + "\"",
            folder + L"\\" + name, false);
}

TEST_F(FieldLogTest, ALinkedFolderOrALogFileWithAnotherNameIsNeverWrittenThrough) {
    SaveLogValue value;
    value.SetDword(1);
    const std::wstring victimFolder = MakeTempFolder();
    const std::wstring victim = victimFolder + L"\\Senquill.log"; // stands for a system file
    const struct {
        const char* pszName;
        std::function<void()> arrange, remove;
    } cases[] = {
        {"the folder is a link to another folder",
         [&] { MakeUnixLink(m_csCommonData, L"Tolvane", victimFolder); },
         [&] { RemoveUnixLink(m_csCommonData, L"Tolvane"); }},
        {"the log is a hard link to another file",
         [&] {
             CreateDirectoryW(Folder().c_str(), nullptr);
             ASSERT_TRUE(CreateHardLinkW(LogPath().c_str(), victim.c_str(), nullptr));
         },
         [&] { RemoveTempFolder(Folder()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteFileBytes(victim, "system file");
        c.arrange();
        CMOpenLog();
        EXPECT_EQ(nullptr, g_hLogFile);
        CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
        CMCloseLog();
        EXPECT_EQ("system file", ReadWholeFile(victim));
        c.remove();
    }
    RemoveTempFolder(victimFolder);
}

TEST_F(FieldLogTest, AnOldFileWithAnotherNameIsMadeAnewNotWrittenThrough) {
    LogCapture log;
    const std::wstring victimFolder = MakeTempFolder();
    const std::wstring victim = victimFolder + L"\\system.dat";
    WriteFileBytes(victim, "system file");
    ASSERT_TRUE(CreateHardLinkW(log.OldLogPath().c_str(), victim.c_str(), nullptr));
    int n = 0;
    while (FileSize(log.LogPath()) > 0 || n == 0) {
        WriteNumbered(n++);
        ASSERT_LT(n, 10000);
    }
    EXPECT_EQ("system file", ReadWholeFile(victim));
    EXPECT_EQ(Range(0, n), Numbers(log.OldLogPath()));
    RemoveTempFolder(victimFolder);
}

// What the folder's owner and access list are said to be; Wine keeps none of its own.
std::wstring g_csFolderSecurity;              // SDDL
bool g_bFolderLooksLinked, g_bLogLooksLinked; // through a handle, as Windows shows a link

DWORD WINAPI FakeFolderSecurity(HANDLE hObject, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* ppOwner,
                                PSID* ppGroup, PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurity) {
    // The folder's query asks for the owner too; the log file's own (the access list alone) is real.
    if (type != SE_FILE_OBJECT || !(info & OWNER_SECURITY_INFORMATION))
        return ::GetSecurityInfo(hObject, type, info, ppOwner, ppGroup, ppDacl, ppSacl, ppSecurity);
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(g_csFolderSecurity.c_str(), SDDL_REVISION_1,
                                                              &pSecurity, nullptr)) {
        ADD_FAILURE() << "bad SDDL";
        return ERROR_INVALID_DATA;
    }
    BOOL bDefaulted = FALSE, bPresent = FALSE;
    if (ppOwner != nullptr)
        GetSecurityDescriptorOwner(pSecurity, ppOwner, &bDefaulted);
    if (ppDacl != nullptr) {
        GetSecurityDescriptorDacl(pSecurity, &bPresent, ppDacl, &bDefaulted);
        if (!bPresent)
            *ppDacl = nullptr;
        // Windows's conversion of NO_ACCESS_CONTROL gives no list at all.
        if (g_csFolderSecurity.find(L"NO_ACCESS_CONTROL") != std::wstring::npos &&
            WineDiffers("ConvertStringSecurityDescriptorToSecurityDescriptorW makes an empty access list of "
                        "NO_ACCESS_CONTROL")) {
            EXPECT_NE(nullptr, *ppDacl) << "Wine's conversion of NO_ACCESS_CONTROL now gives no list";
            *ppDacl = nullptr;
        }
    }
    *ppSecurity = pSecurity;
    return ERROR_SUCCESS;
}

// A folder owned by the administrators whose one entry is an object entry that lets the users add
// files (SDDL's "OA", which Wine's conversion does not read, nor its AddAccessAllowedObjectAce
// make): descriptor, list and SIDs in one block, freed with LocalFree like the system's answer.
DWORD WINAPI FakeObjectEntrySecurity(HANDLE hObject, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                     PSID* ppOwner, PSID* ppGroup, PACL* ppDacl, PACL* ppSacl,
                                     PSECURITY_DESCRIPTOR* ppSecurity) {
    if (type != SE_FILE_OBJECT || ppOwner == nullptr || ppDacl == nullptr)
        return ::GetSecurityInfo(hObject, type, info, ppOwner, ppGroup, ppDacl, ppSacl, ppSecurity);
    struct Block {
        SECURITY_DESCRIPTOR stSecurity;
        BYTE abOwner[SECURITY_MAX_SID_SIZE];
        BYTE abUsers[SECURITY_MAX_SID_SIZE];
        alignas(4) BYTE abAcl[256];
    };
    auto* pBlock = static_cast<Block*>(LocalAlloc(LPTR, sizeof(Block)));
    DWORD cbOwner = sizeof(pBlock->abOwner), cbUsers = sizeof(pBlock->abUsers);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, pBlock->abOwner, &cbOwner);
    CreateWellKnownSid(WinBuiltinUsersSid, nullptr, pBlock->abUsers, &cbUsers);
    auto* pAcl = reinterpret_cast<PACL>(pBlock->abAcl);
    GUID stType = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    EXPECT_TRUE(InitializeAcl(pAcl, sizeof(pBlock->abAcl), ACL_REVISION_DS));
    // With only the object type present, the SID follows it where the inherited type would be.
    auto* pAce = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(pBlock->abAcl + sizeof(ACL));
    pAce->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    pAce->Header.AceFlags = 0;
    pAce->Mask = FILE_ADD_FILE;
    pAce->Flags = ACE_OBJECT_TYPE_PRESENT;
    pAce->ObjectType = stType;
    CopySid(cbUsers, &pAce->InheritedObjectType, pBlock->abUsers);
    pAce->Header.AceSize =
        static_cast<WORD>(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + cbUsers);
    pAcl->AceCount = 1;
    InitializeSecurityDescriptor(&pBlock->stSecurity, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&pBlock->stSecurity, pBlock->abOwner, FALSE);
    SetSecurityDescriptorDacl(&pBlock->stSecurity, TRUE, pAcl, FALSE);
    *ppOwner = pBlock->abOwner;
    *ppDacl = pAcl;
    *ppSecurity = pBlock;
    return ERROR_SUCCESS;
}

BOOL WINAPI FakeLinkInformation(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION pInfo) {
    if (!::GetFileInformationByHandle(hFile, pInfo))
        return FALSE;
    bool bFolder = pInfo->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (bFolder ? g_bFolderLooksLinked : g_bLogLooksLinked)
        pInfo->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
}

std::wstring OwnUserSid() {
    HANDLE hToken = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken);
    DWORD adwUser[64] = {};
    DWORD cb = 0;
    GetTokenInformation(hToken, TokenUser, adwUser, sizeof(adwUser), &cb);
    CloseHandle(hToken);
    LPWSTR pszSid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(adwUser)->User.Sid, &pszSid);
    std::wstring sid = pszSid;
    LocalFree(pszSid);
    return sid;
}

TEST_F(FieldLogTest, AnExistingFolderIsUsedOnlyWhenNoOneElseCanChangeIt) {
    SaveLogValue value;
    value.SetDword(1);
    const std::wstring kOurs = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
    const std::wstring kAnotherUser = L"S-1-5-21-1-2-3-1001";
    const struct {
        std::wstring sddl;
        bool bUsed;
        const char* pszWhy;
    } cases[] = {
        // Owners.
        {L"O:SY" + kOurs, true, "owned by the system"},
        {L"O:BA" + kOurs, true, "owned by the administrators"},
        {L"O:" + OwnUserSid() + kOurs, true, "owned by the program's own account"},
        {L"O:BU" + kOurs, false, "owned by the users"},
        {L"O:" + kAnotherUser + kOurs, false, "owned by another user"},
        {L"O:WD" + kOurs, false, "owned by everyone"},
        // Entries that leave the folder to trusted accounts.
        {L"O:BAD:(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, "full access for CREATOR OWNER"},
        {L"O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", true, "an entry that denies"},
        {L"O:BAD:(A;;FRFX;;;WD)(A;;FA;;;BA)", true, "everyone may read"},
        {L"O:BAD:(A;;FA;;;" + OwnUserSid() + L")", true, "the program's own account may change it"},
        // Entries that let someone else add, remove or take over what is in it.
        {L"O:BAD:(A;;0x2;;;BU)", false, "users may add a file"},
        {L"O:BAD:(A;;0x4;;;BU)", false, "users may add a folder"},
        {L"O:BAD:(A;;0x40;;;BU)", false, "users may delete what is in it"},
        {L"O:BAD:(A;;SD;;;BU)", false, "users may delete it"},
        {L"O:BAD:(A;;WD;;;AU)", false, "users may change its permissions"},
        {L"O:BAD:(A;;WO;;;BU)", false, "users may take it over"},
        {L"O:BAD:(A;;GW;;;BU)", false, "users may write (generic)"},
        {L"O:BAD:(A;;GA;;;WD)", false, "everyone may do everything (generic)"},
        {L"O:BAD:(A;;FA;;;" + kAnotherUser + L")", false, "another user may change it"},
        {L"O:BAD:(A;;0x100;;;BU)", false, "users may change its attributes"},
        {L"O:BAD:(A;OICIIO;0x2;;;BU)", false, "users may write what is made in it"},
        {L"O:BAD:NO_ACCESS_CONTROL", false, "no access list: everyone may do everything"},
    };
    g_Platform.GetSecurityInfo = FakeFolderSecurity;
    CreateDirectoryW(Folder().c_str(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        g_csFolderSecurity = c.sddl;
        CMOpenLog();
        EXPECT_EQ(c.bUsed, g_hLogFile != nullptr);
        CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
        CMCloseLog();
        EXPECT_EQ(c.bUsed, FileSize(LogPath()) > 0) << "nothing is made in a folder that is refused";
        DeleteFileW(LogPath().c_str());
    }

    {
        SCOPED_TRACE("an object entry lets the users add files");
        g_Platform.GetSecurityInfo = FakeObjectEntrySecurity;
        CMOpenLog();
        EXPECT_EQ(nullptr, g_hLogFile);
        CMCloseLog();
        g_Platform.GetSecurityInfo = FakeFolderSecurity;
    }

    // Windows shows a link or mount point through the handle too.
    g_csFolderSecurity = L"O:BA" + kOurs;
    g_Platform.GetFileInformationByHandle = FakeLinkInformation;
    const struct {
        bool bFolder, bLog;
        const char* pszWhy;
    } links[] = {
        {true, false, "the folder is a link"}, {false, true, "the log is a link"}, {false, false, "neither"}};
    for (const auto& l : links) {
        SCOPED_TRACE(l.pszWhy);
        g_bFolderLooksLinked = l.bFolder;
        g_bLogLooksLinked = l.bLog;
        CMOpenLog();
        EXPECT_EQ(!l.bFolder && !l.bLog, g_hLogFile != nullptr);
        CMCloseLog();
    }
}

// --- Writers of several processes take turns --------------------------------------------------

constexpr DWORD kWritersByteHigh = 0x40000000; // the writers' turn: the byte at 2^62

// Opens the log as an administrator's reader would.
HANDLE OpenReader(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// Windows refuses a write into a range that another handle has locked (ERROR_LOCK_VIOLATION); Wine
// writes anyway. This write applies Windows' rule for the one range the test locked.
struct LockedRange {
    HANDLE hLocker = nullptr;
    ULONGLONG ullFrom = 0, ullTo = 0;
} g_Locked;
BOOL WINAPI WriteAsWindowsWould(HANDLE hFile, LPCVOID pData, DWORD cbData, LPDWORD pcbWritten,
                                LPOVERLAPPED pAt) {
    ULONGLONG ullAt = pAt == nullptr ? 0 : (ULONGLONG{pAt->OffsetHigh} << 32 | pAt->Offset);
    if (g_Locked.hLocker != nullptr && hFile != g_Locked.hLocker && ullAt < g_Locked.ullTo &&
        ullAt + cbData > g_Locked.ullFrom) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    return ::WriteFile(hFile, pData, cbData, pcbWritten, pAt);
}

TEST_F(FieldLogTest, AReaderThatLocksWhereLinesAreAppendedHoldsUpNoWriterAndTheNextLineCountsTheLost) {
    const struct {
        const char* pszWhere;
        bool bAtTheEnd; // else the first byte, where no line goes
        size_t nLost;
    } locks[] = {{"where lines are appended", true, 10}, {"at the first byte", false, 0}};
    for (const auto& l : locks) {
        SCOPED_TRACE(l.pszWhere);
        LogCapture log;
        g_Platform.WriteFile = WriteAsWindowsWould;
        CMWriteLog(L"INFO: before.\r\n");
        // Only the system and the administrators can open the log at all; an administrator's reader
        // can still lock it.
        HANDLE hReader = OpenReader(log.LogPath());
        ASSERT_NE(INVALID_HANDLE_VALUE, hReader);
        LARGE_INTEGER liSize = {};
        ASSERT_TRUE(GetFileSizeEx(hReader, &liSize));
        OVERLAPPED stRegion = {};
        stRegion.Offset = l.bAtTheEnd ? liSize.LowPart : 0;
        const DWORD cbRegion = l.bAtTheEnd ? 1024 * 1024 : 1;
        ASSERT_TRUE(LockFileEx(hReader, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, cbRegion, 0,
                               &stRegion));
        g_Locked = {hReader, stRegion.Offset, ULONGLONG{stRegion.Offset} + cbRegion};
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 10; ++n)
            WriteNumbered(n);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(5)) << "no line waits for the reader";
        UnlockFileEx(hReader, 0, cbRegion, 0, &stRegion);
        g_Locked = {};
        CloseHandle(hReader);
        CMWriteLog(L"INFO: after.\r\n");

        // Every line is written or counted: the first one written after the lost ones says how many.
        std::vector<std::wstring> lines = log.Lines();
        ASSERT_EQ(2 + (10 - l.nLost) + (l.nLost != 0 ? 1 : 0), lines.size()) << JoinLines(lines);
        EXPECT_EQ(L"INFO: before.", lines.front());
        EXPECT_EQ(L"INFO: after.", lines.back());
        if (l.nLost != 0) {
            EXPECT_EQ(L"ERROR: " + std::to_wstring(l.nLost) + L" earlier lines could not be written.",
                      lines[1]);
        }
        size_t nNumbered = 0;
        for (const std::wstring& line : lines)
            nNumbered += line.rfind(L"INFO: line ", 0) == 0;
        EXPECT_EQ(10 - l.nLost, nNumbered);
        g_Platform.WriteFile = m_stSavedPlatform.WriteFile;
    }
}

TEST_F(FieldLogTest, ANameMadeBySomeoneElseNeverTurnsTheLogOff) {
    // The names earlier versions used, made first as any user could.
    HANDLE hSquatter = CreateMutexW(nullptr, TRUE, L"Global\\Tolvane.Senquill.log");
    ASSERT_NE(nullptr, hSquatter);
    SaveLogValue value;
    value.SetDword(1);
    CMOpenLog();
    ASSERT_NE(nullptr, g_hLogFile);
    CMWriteLog(L"INFO: written all the same.\r\n");
    CMCloseLog();
    CloseHandle(hSquatter);
    EXPECT_EQ((std::vector<std::wstring>{L"INFO: written all the same."}),
              Messages(ParseLogFile(ReadWholeFile(LogPath()))));
}

HANDLE g_hTurnTaken, g_hLetGo;
std::wstring g_csHeldLog;

// Another writer (of another process, as far as the lock goes: a handle of its own) holds the turn.
DWORD WINAPI HoldTheTurnUntilLetGo(LPVOID) {
    HANDLE hLog = OpenReader(g_csHeldLog);
    OVERLAPPED stAt = {};
    stAt.OffsetHigh = kWritersByteHigh;
    LockFileEx(hLog, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &stAt);
    SetEvent(g_hTurnTaken);
    WaitForSingleObject(g_hLetGo, 60000);
    UnlockFileEx(hLog, 0, 1, 0, &stAt);
    CloseHandle(hLog);
    return 0;
}

TEST_F(FieldLogTest, AWriterThatHoldsOnCostsEachOtherLineAtMostAboutASecondAndTheLineIsCounted) {
    LogCapture log;
    g_csHeldLog = log.LogPath();
    g_hTurnTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hLetGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hThread = CreateThread(nullptr, 0, HoldTheTurnUntilLetGo, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, hThread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hTurnTaken, 30000));
    auto start = std::chrono::steady_clock::now();
    CMWriteLog(L"INFO: while it is held.\r\n");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << "the writer waited its turn";
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << "and gave up";
    SetEvent(g_hLetGo);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 30000));
    CloseHandle(hThread);
    CloseHandle(g_hLetGo);
    CloseHandle(g_hTurnTaken);
    CMWriteLog(L"INFO: after it was let go.\r\n");
    EXPECT_EQ((std::vector<std::wstring>{L"ERROR: 1 earlier lines could not be written.",
                                         L"INFO: after it was let go."}),
              log.Lines());
}

// A writer that ends without letting go: its handle, and with it the lock, is gone.
DWORD WINAPI TakeTheTurnAndEnd(LPVOID) {
    HANDLE hLog = OpenReader(g_csHeldLog);
    OVERLAPPED stAt = {};
    stAt.OffsetHigh = kWritersByteHigh;
    LockFileEx(hLog, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &stAt);
    CloseHandle(hLog);
    return 0;
}

TEST_F(FieldLogTest, AWriterThatDiedWithoutLettingGoLeavesTheLogUsable) {
    LogCapture log;
    g_csHeldLog = log.LogPath();
    HANDLE hThread = CreateThread(nullptr, 0, TakeTheTurnAndEnd, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, hThread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 30000));
    CloseHandle(hThread);
    auto start = std::chrono::steady_clock::now();
    CMWriteLog(L"INFO: after.\r\n");
    CMWriteLog(L"INFO: and on.\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ((std::vector<std::wstring>{L"INFO: after.", L"INFO: and on."}), log.Lines());
}

// --- Several processes appending at once ---------------------------------------------------------

// "<folder>|<start event name>"; each child releases the semaphore "<start event name>Ready" once it
// has opened the log and waits for the start.
constexpr wchar_t kChildVariable[] = L"SENQUILL_LOG_CHILD";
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
    HANDLE hReady = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (task.substr(bar + 1) + L"Ready").c_str());
    ASSERT_NE(nullptr, hReady);
    ReleaseSemaphore(hReady, 1, nullptr);
    CloseHandle(hReady);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hStart, 60000));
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
    HANDLE hReady = CreateSemaphoreW(nullptr, 0, 2, (eventName + L"Ready").c_str());
    ASSERT_NE(nullptr, hReady);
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
    // Both children have the log open and wait for the start; a child that ended early fails here.
    for (size_t nReady = 0; nReady < children.size(); ++nReady) {
        HANDLE waits[] = {hReady, children[0].hProcess, children[1].hProcess};
        EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, waits, FALSE, 60000))
            << "child " << nReady << " not ready";
    }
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
    CloseHandle(hReady);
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
