// The log writer and the FirstTimeReboot helpers, the latter against Wine's real registry.
#include "service_test_support.h"

#include <string>

namespace {

class LogTest : public ServiceTest {};

TEST_F(LogTest, WithoutHandleNothingIsFormattedOrWritten) {
    ASSERT_EQ(nullptr, g_hLogFile);
    // Formatted, "%n" would either store the count in the sentinel or stop the process (the C
    // runtime refuses it by default): the writer must return before formatting anything.
    int nSentinel = -1;
    CMWriteLog(L"ACTION: %s%n\r\n", L"abc", &nSentinel);
    EXPECT_EQ(-1, nSentinel);
}

TEST_F(LogTest, AppendsFormattedUtf16WithoutAnythingAdded) {
    LogCapture log;
    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", L"-install");
    CMWriteLog(L"ERROR: Failed to open the service for the error(%d).\r\n", -5);
    CMWriteLog(L"ERROR: no line end(%d).", 1060);

    const std::wstring expected = L"ACTION: Execute the command(-install)\r\n"
                                  L"ERROR: Failed to open the service for the error(-5).\r\n"
                                  L"ERROR: no line end(1060).";
    EXPECT_EQ(expected, log.Text());
    // UTF-16LE, no byte-order mark: the first two bytes are 'A' and 0.
    std::string bytes = log.Bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ('A', bytes[0]);
    EXPECT_EQ('\0', bytes[1]);
    EXPECT_EQ(expected.size() * 2, bytes.size());
}

TEST_F(LogTest, WritesAtTheEndWhereverTheFilePointerStands) {
    LogCapture log;
    CMWriteLog(L"first\r\n");
    SetFilePointer(g_hLogFile, 0, nullptr, FILE_BEGIN);
    CMWriteLog(L"second\r\n");
    EXPECT_EQ(L"first\r\nsecond\r\n", log.Text());
}

TEST_F(LogTest, LongMessageIsCutAt511Characters) {
    LogCapture log;
    std::wstring longName(2000, L'x');
    CMWriteLog(L"ACTION: Check if the device(%s) is a kolvar device.\r\n", longName.c_str());
    CMWriteLog(L"INFO: next.\r\n");
    CMWriteLog(L"%s", longName.c_str());
    std::wstring text = log.Text();
    // Cut at 511 characters; a message that ends its line keeps its line end.
    ASSERT_EQ(511u + 13u + 511u, text.size());
    EXPECT_EQ(L"ACTION: Check if the device(" + std::wstring(511 - 28 - 2, L'x') + L"\r\nINFO: next.\r\n" +
                  std::wstring(511, L'x'),
              text);

    // Exactly 511 characters fit whole.
    LogCapture log2;
    std::wstring fits(509, L'y');
    CMWriteLog(L"%s\r\n", fits.c_str());
    EXPECT_EQ(fits + L"\r\n", log2.Text());
}

// --- CMGetOSBits -------------------------------------------------------------------------------

WORD g_wArchitecture;
int g_nVersionFailures; // how many of the next version queries fail
std::vector<DWORD> g_VersionSizes;

void WINAPI FakeNativeSystemInfo(SYSTEM_INFO* pInfo) {
    *pInfo = {};
    pInfo->wProcessorArchitecture = g_wArchitecture;
}

BOOL WINAPI FakeGetVersionEx(OSVERSIONINFOW* pInfo) {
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
    EXPECT_EQ((std::vector<DWORD>{284, 276}), g_VersionSizes);

    g_VersionSizes.clear();
    g_nVersionFailures = 2;
    EXPECT_EQ(-1, CMGetOSBits());
    EXPECT_EQ((std::vector<DWORD>{284, 276}), g_VersionSizes);
}

TEST_F(OsBitsTest, RealSystemAnswersThirtyTwoOrSixtyFourBit) {
    g_Platform = m_stSavedPlatform;
    int nBits = CMGetOSBits();
    EXPECT_TRUE(nBits == 1 || nBits == 2) << nBits;
}

// --- FirstTimeReboot ---------------------------------------------------------------------------

std::vector<std::wstring> g_OpenedKeys;

LSTATUS WINAPI RecordingRegOpenKeyEx(HKEY hRoot, LPCWSTR pszPath, DWORD dwOptions, REGSAM sam, PHKEY phKey) {
    g_OpenedKeys.push_back(pszPath);
    EXPECT_EQ(HKEY_LOCAL_MACHINE, hRoot);
    EXPECT_EQ(static_cast<REGSAM>(KEY_ALL_ACCESS), sam);
    return ::RegOpenKeyExW(hRoot, pszPath, dwOptions, sam, phKey);
}

class FlagTest : public OsBitsTest {
  protected:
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

        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(1u, CMRegistryGetFlag());
        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(1, CMRegistryDeleteFlag());
        g_nVersionFailures = c.nVersionFailures;
        EXPECT_EQ(0u, CMRegistryGetFlag());
        // The key stays; only the value goes.
        EXPECT_TRUE(KeyExists(c.pszKey));
        ASSERT_EQ(3u, g_OpenedKeys.size());
        for (const std::wstring& opened : g_OpenedKeys)
            EXPECT_EQ(c.pszKey, opened);
        g_OpenedKeys.clear();
        DeleteBrandKeys();
    }
}

TEST_F(FlagTest, MissingKeyOrValueReadsZeroAndDeleteStillSucceeds) {
    g_wArchitecture = 0;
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

TEST_F(FlagTest, OtherValuesReadAsTheirNumberOrZeroWhenTooLong) {
    g_wArchitecture = 0;
    DWORD dwSeven = 7;
    SetValue(L"SOFTWARE\\Tolvane", REG_DWORD, &dwSeven, sizeof(dwSeven));
    EXPECT_EQ(7u, CMRegistryGetFlag());

    // Eight bytes do not fit the 32-bit buffer: the flag reads as not set.
    unsigned long long qwValue = 0x100000001ull;
    SetValue(L"SOFTWARE\\Tolvane", REG_QWORD, &qwValue, sizeof(qwValue));
    EXPECT_EQ(0u, CMRegistryGetFlag());
}

} // namespace
