// The log writer and the FirstTimeReboot helpers, the latter against Wine's real registry.
#include "service_test_support.h"

#include <string>
#include <vector>

namespace {

// Adds nothing to ServiceTest; it only gives the log tests a suite of their own.
class LogTest : public ServiceTest {};

TEST_F(LogTest, WithoutHandleNothingIsFormattedOrWritten) {
    // The test relies on no log being open, so that CMWriteLog has no handle to write to.
    ASSERT_EQ(nullptr, g_hLogFile);
    // Formatted, "%n" would either store the count in the sentinel or stop the process (the C
    // runtime refuses it by default): the writer must return before formatting anything.
    int nSentinel = -1;
    // The extra argument is the int pointer that "%n" would consume. A sentinel still at -1 shows
    // that formatting never ran.
    CMWriteLog(L"ACTION: %s%n\r\n", L"abc", &nSentinel);
    EXPECT_EQ(-1, nSentinel);
}

TEST(LogStampTest, HasTheInstallerLogsForm) {
    SYSTEMTIME stTime = {};
    stTime.wYear = 2014;
    stTime.wMonth = 3;
    stTime.wDay = 5;
    stTime.wHour = 9;
    stTime.wMinute = 7;
    stTime.wSecond = 3;
    stTime.wMilliseconds = 4;
    char szStamp[64] = {};
    // The result is 25, the exact length of the stamp without its terminating NUL.
    EXPECT_EQ(25, CMFormatLogStamp(szStamp, sizeof(szStamp), stTime));
    EXPECT_STREQ("[2014/03/05 09:07:03 004]", szStamp);
    // Too small a buffer gives nothing rather than half a stamp.
    EXPECT_EQ(0, CMFormatLogStamp(szStamp, 10, stTime));
}

// Stamps have fixed-width, zero-padded fields, so comparing two of them as strings orders them by
// time. The test below relies on that to bracket each line's stamp.
std::string StampNow() {
    SYSTEMTIME stNow = {};
    GetLocalTime(&stNow);
    char szStamp[64] = {};
    CMFormatLogStamp(szStamp, sizeof(szStamp), stNow);
    return szStamp;
}

TEST_F(LogTest, EachMessageIsOneStampedUtf8LineWithProcessAndThread) {
    LogCapture log;
    std::string before = StampNow();
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
    // This message has no line end of its own, and the writer must still end its line.
    CMWriteLog(L"ERROR: Failed to open the service control manager for the error(%d).", 5);
    CMWriteLog(L"INFO: device(%s).\r\n", L"USB\\VID_3A9C&PID_B710\\M\u00fcller-\u65e5\u672c-\U0001F4F6");
    // The expected text shows each of "\r" and "\n" becoming a space, which gives "two  lines"
    // with two spaces.
    CMWriteLog(L"INFO: name(%s).\r\n", L"two\r\nlines");
    std::string after = StampNow();

    std::string bytes = log.Bytes();
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ("\xEF\xBB\xBF", bytes.substr(0, 3)) << "UTF-8 with a byte-order mark";
    // The search starts after the first three bytes, so any second mark written before a later
    // message would be found.
    EXPECT_EQ(std::string::npos, bytes.find("\xEF\xBB\xBF", 3)) << "one mark, at the start";
    bool bBom = false;
    std::vector<LogLine> lines = ParseLogFile(bytes, &bBom);
    ASSERT_EQ(4u, lines.size());
    const wchar_t* expected[] = {
        L"ACTION: Execute the command(-install)",
        // A message without a line end of its own still ends its line.
        L"ERROR: Failed to open the service control manager for the error(5).",
        L"INFO: device(USB\\VID_3A9C&PID_B710\\M\u00fcller-\u65e5\u672c-\U0001F4F6).",
        // A line break inside a message cannot start a line of its own.
        L"INFO: name(two  lines).",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].raw);
        EXPECT_TRUE(lines[i].bWellFormed);
        EXPECT_EQ(expected[i], lines[i].message);
        EXPECT_EQ(GetCurrentProcessId(), lines[i].dwProcessId);
        EXPECT_EQ(GetCurrentThreadId(), lines[i].dwThreadId);
        EXPECT_LE(before, lines[i].stamp);
        EXPECT_GE(after, lines[i].stamp);
    }
    // The exact layout of a line: stamp, a space, "[pid:tid]", a space, then the message.
    std::string first = lines[0].raw;
    EXPECT_EQ(lines[0].stamp + " [" + std::to_string(GetCurrentProcessId()) + ":" +
                  std::to_string(GetCurrentThreadId()) + "] ACTION: Execute the command(-install)",
              first);
}

// If a second mark were written, it would start the appended line. That line would then fail the
// stamp check, since its first byte would not be '['. Messages would list it as "(malformed)" and
// the comparison would fail.
TEST_F(LogTest, AppendsToTheFileOfAnEarlierRunWithoutASecondMark) {
    std::wstring folder = MakeTempFolder();
    const std::string earlier = "\xEF\xBB\xBF[2014/03/05 09:07:03 004] [12:34] ACTION: Run the service.\r\n";
    WriteEarlierLog(folder + L"\\Senquill.log", earlier);

    ASSERT_TRUE(CMOpenLogInFolder(folder.c_str()));
    CMWriteLog(L"ACTION: Terminate the genie.\r\n");
    CMCloseLog();
    std::string bytes = ReadWholeFile(folder + L"\\Senquill.log");
    EXPECT_EQ(earlier, bytes.substr(0, earlier.size()));
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Run the service.", L"ACTION: Terminate the genie."}),
              Messages(ParseLogFile(bytes)));
    RemoveTempFolder(folder);
}

// "ACTION: Check if the device(" has 28 characters, so the 511-character cut keeps 483 x's and
// drops the ")" and the line end. The following message must still start a fresh line. 509 y's
// plus "\r\n" come to exactly 511, so that message is kept whole.
TEST_F(LogTest, LongMessageIsCutAt511CharactersAndStillEndsItsLine) {
    LogCapture log;
    std::wstring longName(2000, L'x');
    CMWriteLog(L"ACTION: Check if the device(%s) is a kolvar device.\r\n", longName.c_str());
    CMWriteLog(L"INFO: next.\r\n");
    std::wstring fits(509, L'y');
    CMWriteLog(L"%s\r\n", fits.c_str());
    EXPECT_EQ((std::vector<std::wstring>{L"ACTION: Check if the device(" + std::wstring(511 - 28, L'x'),
                                         L"INFO: next.", fits}),
              log.Lines());
}

// 8 threads of 400 lines give 3,200 lines to account for.
constexpr int kWriterThreads = 8, kWriterLines = 400;
// n is the writer's index, dwThreadId is filled in by its thread, and hStart is the start event
// shared by all writers.
struct Writer {
    int n;
    DWORD dwThreadId;
    HANDLE hStart;
};

DWORD WINAPI WriteLines(LPVOID pParam) {
    auto* pWriter = static_cast<Writer*>(pParam);
    // The thread ID is recorded before the wait, so the test can read it once every thread has
    // finished.
    pWriter->dwThreadId = GetCurrentThreadId();
    WaitForSingleObject(pWriter->hStart, INFINITE);
    // Each writer's filler has its own letter and length; writer 7, for example, writes 240 'h'.
    // Two writes running into each other would therefore show up as a wrong filler.
    std::wstring filler(100 + 20 * pWriter->n, static_cast<wchar_t>(L'a' + pWriter->n));
    for (int line = 0; line < kWriterLines; ++line)
        CMWriteLog(L"INFO: writer %d line %d %s.\r\n", pWriter->n, line, filler.c_str());
    return 0;
}

TEST_F(LogTest, ManyThreadsAtOnceGiveOnlyWholeLinesInEachThreadsOrder) {
    LogCapture log;
    constexpr int kThreads = kWriterThreads, kLines = kWriterLines;
    Writer writers[kThreads];
    // This is a manual-reset event, so one SetEvent releases all eight threads together and their
    // writes overlap.
    HANDLE hStart = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        writers[i] = {i, 0, hStart};
        threads[i] = CreateThread(nullptr, 0, WriteLines, &writers[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    SetEvent(hStart);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (HANDLE h : threads)
        CloseHandle(h);
    CloseHandle(hStart);

    std::vector<LogLine> lines = log.Parsed();
    // The exact count shows that no line was lost, and that no two lines were merged or split.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    int next[kThreads] = {};
    for (const LogLine& l : lines) {
        ASSERT_TRUE(l.bWellFormed) << l.raw;
        int n = -1, line = -1;
        ASSERT_EQ(2, swscanf(l.message.c_str(), L"INFO: writer %d line %d", &n, &line)) << l.raw;
        ASSERT_TRUE(n >= 0 && n < kThreads);
        EXPECT_EQ(writers[n].dwThreadId, l.dwThreadId);
        // next[n] is the line number expected from writer n, so each thread's lines must appear in
        // the order it wrote them.
        EXPECT_EQ(next[n]++, line) << "writer " << n;
        // The last word of a message, after its final space, must be that writer's whole filler
        // followed by ".".
        EXPECT_EQ(std::wstring(100 + 20 * n, static_cast<wchar_t>(L'a' + n)) + L".",
                  l.message.substr(l.message.rfind(L' ') + 1));
    }
}

// --- CMGetOSBits -------------------------------------------------------------------------------

WORD g_wArchitecture;
// Failed calls count this down; each failure sets ERROR_INVALID_PARAMETER and returns FALSE.
int g_nVersionFailures; // how many of the next version queries fail
std::vector<DWORD> g_VersionSizes;

void WINAPI FakeNativeSystemInfo(SYSTEM_INFO* pInfo) {
    *pInfo = {};
    pInfo->wProcessorArchitecture = g_wArchitecture;
}

BOOL WINAPI FakeGetVersionEx(OSVERSIONINFOW* pInfo) {
    // Records the record size each call passes in, so the tests can check the order of the
    // attempts.
    g_VersionSizes.push_back(pInfo->dwOSVersionInfoSize);
    if (g_nVersionFailures > 0) {
        --g_nVersionFailures;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

class OsBitsTest : public ServiceTest {
  protected:
    // Both fakes go through g_Platform, and the failure count and the size log are reset before
    // each test.
    void SetUp() override {
        ServiceTest::SetUp();
        g_Platform.GetNativeSystemInfo = FakeNativeSystemInfo;
        g_Platform.GetVersionExW = FakeGetVersionEx;
        g_nVersionFailures = 0;
        g_VersionSizes.clear();
    }
};

TEST_F(OsBitsTest, MapsEveryArchitectureCode) {
    const struct {
        WORD wArchitecture;
        int nBits;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1},  {4, 1},  {5, 1},  {6, 2},
                 {7, 2}, {8, 2}, {9, 2}, {10, 2}, {11, 0}, {12, 0}, {0xFFFF, 0}};
    for (const auto& c : cases) {
        g_wArchitecture = c.wArchitecture;
        EXPECT_EQ(c.nBits, CMGetOSBits()) << "architecture " << c.wArchitecture;
    }
}

TEST_F(OsBitsTest, FallsBackToTheBasicVersionRecordThenGivesUp) {
    g_wArchitecture = 9;
    g_nVersionFailures = 1;
    EXPECT_EQ(2, CMGetOSBits());
    // 284 and 276 are the sizes of OSVERSIONINFOEXW and OSVERSIONINFOW. With one failure, the
    // second, smaller query succeeds and architecture 9 gives 2.
    EXPECT_EQ((std::vector<DWORD>{284, 276}), g_VersionSizes);

    g_VersionSizes.clear();
    g_nVersionFailures = 2;
    EXPECT_EQ(-1, CMGetOSBits());
    // With both queries failing the result is -1, and no third query is made.
    EXPECT_EQ((std::vector<DWORD>{284, 276}), g_VersionSizes);
}

// This test program is 32-bit, like the service: the system is 64-bit exactly when the process runs
// under WOW64. Answering 32-bit there would send the flag to the wrong registry view.
TEST_F(OsBitsTest, RealSystemAnswersAsTheProcessRunsUnderWow64OrNot) {
    // Puts back the platform table the fixture saved, so the real system calls answer.
    g_Platform = m_stSavedPlatform;
    static_assert(sizeof(void*) == 4, "a 32-bit process");
    BOOL bWow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &bWow64));
    EXPECT_EQ(bWow64 ? 2 : 1, CMGetOSBits()) << (bWow64 ? "under WOW64" : "on a 32-bit system");
}

// --- FirstTimeReboot ---------------------------------------------------------------------------

std::vector<std::wstring> g_OpenedKeys;

// Each open is recorded and checked for HKEY_LOCAL_MACHINE and KEY_ALL_ACCESS, then passed on to
// the real registry.
LSTATUS WINAPI RecordingRegOpenKeyEx(HKEY hRoot, LPCWSTR pszPath, DWORD dwOptions, REGSAM sam, PHKEY phKey) {
    g_OpenedKeys.push_back(pszPath);
    EXPECT_EQ(HKEY_LOCAL_MACHINE, hRoot);
    EXPECT_EQ(static_cast<REGSAM>(KEY_ALL_ACCESS), sam);
    return ::RegOpenKeyExW(hRoot, pszPath, dwOptions, sam, phKey);
}

class FlagTest : public OsBitsTest {
  protected:
    // Both brand keys are deleted before and after each test, so no test sees a value that another
    // one left behind.
    void SetUp() override {
        OsBitsTest::SetUp();
        g_OpenedKeys.clear();
        g_Platform.RegOpenKeyExW = RecordingRegOpenKeyEx;
        DeleteBrandKeys();
    }
    void TearDown() override {
        DeleteBrandKeys();
        OsBitsTest::TearDown();
    }
    static void DeleteBrandKeys() {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane");
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Tolvane");
    }
    // Creates the key if needed, then writes FirstTimeReboot with the given type and bytes.
    static void SetValue(const wchar_t* pszKey, DWORD dwType, const void* pData, DWORD cbData) {
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, pszKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &hKey, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, L"FirstTimeReboot", 0, dwType,
                                                static_cast<const BYTE*>(pData), cbData));
        RegCloseKey(hKey);
    }
    static bool KeyExists(const wchar_t* pszKey) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
            return false;
        RegCloseKey(hKey);
        return true;
    }
};

struct BrandKeyCase {
    WORD wArchitecture;
    int nVersionFailures;
    const wchar_t* pszKey;
};

// Only a result of 1 picks the plain key. A result of 2, the 0 of an unknown architecture and the
// -1 of failed version queries all pick Wow6432Node.
const BrandKeyCase kBrandKeyCases[] = {
    {0, 0, L"SOFTWARE\\Tolvane"},                   // 32-bit Windows
    {9, 0, L"SOFTWARE\\Wow6432Node\\Tolvane"},      // 64-bit Windows
    {0xFFFF, 0, L"SOFTWARE\\Wow6432Node\\Tolvane"}, // unknown architecture
    {0, 2, L"SOFTWARE\\Wow6432Node\\Tolvane"},      // version query failed
};

TEST_F(FlagTest, SetValueIsReadThenDeletedUnderTheChosenKey) {
    for (const BrandKeyCase& c : kBrandKeyCases) {
        SCOPED_TRACE(testing::Message() << "architecture " << c.wArchitecture);
        g_wArchitecture = c.wArchitecture;
        DWORD dwOne = 1;
        SetValue(c.pszKey, REG_DWORD, &dwOne, sizeof(dwOne));

        // A call may use up the failure count, so it is set again before each of the three calls.
        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(1u, CMRegistryGetFlag());
        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(1, CMRegistryDeleteFlag());
        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(0u, CMRegistryGetFlag());
        // The key stays; only the value goes.
        EXPECT_TRUE(KeyExists(c.pszKey));
        // One open each for the read, the delete and the second read, all of them on the chosen
        // key.
        ASSERT_EQ(3u, g_OpenedKeys.size());
        for (const std::wstring& opened : g_OpenedKeys)
            EXPECT_EQ(c.pszKey, opened);
        g_OpenedKeys.clear();
        DeleteBrandKeys();
    }
}

TEST_F(FlagTest, MissingKeyOrValueReadsZeroAndDeleteStillSucceeds) {
    g_wArchitecture = 0;
    // With no key at all, the flag reads 0 and the delete still reports success.
    EXPECT_EQ(0u, CMRegistryGetFlag());
    EXPECT_EQ(1, CMRegistryDeleteFlag());
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\Tolvane")) << "the service never creates the brand key";

    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    EXPECT_EQ(0u, CMRegistryGetFlag());
    EXPECT_EQ(1, CMRegistryDeleteFlag());
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Tolvane"));
}

// A REG_DWORD is read as its number, so 7 reads as 7.
TEST_F(FlagTest, OtherValuesReadAsTheirNumberOrZeroWhenTooLong) {
    g_wArchitecture = 0;
    DWORD dwSeven = 7;
    SetValue(L"SOFTWARE\\Tolvane", REG_DWORD, &dwSeven, sizeof(dwSeven));
    EXPECT_EQ(7u, CMRegistryGetFlag());

    // Eight bytes do not fit the 32-bit buffer: the flag reads as not set.
    unsigned long long qwValue = 0x100000001ull;
    SetValue(L"SOFTWARE\\Tolvane", REG_QWORD, &qwValue, sizeof(qwValue));
    // The eight bytes of a REG_QWORD do not fit the 32-bit buffer, so the flag reads as 0.
    EXPECT_EQ(0u, CMRegistryGetFlag());
}

} // namespace
