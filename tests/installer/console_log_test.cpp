/*
 * Checks the trace log and console output: the time stamp format, when the SaveLog value turns the
 * log file on, which registry access a report-only run asks for, appending across instances,
 * conversion to the ANSI code page, length cuts, UTF-8 on a redirected console, error text forms,
 * DIFx callback lines, and a missing documents folder. AppFixture sets up the SaveLog mode and
 * gives the name, folder and log file each test checks. Tests that need to observe or fail a
 * system call swap entries in g_Platform and restore the saved table afterwards.
 */
#include <gtest/gtest.h>
#include "console_log.h"
#include "error_text.h"
#include "platform.h"
#include "test_support.h"

using testsupport::AppFixture;
using testsupport::ReadBytes;

namespace {
// Splits a log file into its lines after checking each one's time stamp; returns the messages.
std::vector<std::string> Messages(const std::string& file) {
    // Each stamp is 25 characters, '[' plus "yyyy/mm/dd hh:mm:ss mmm" plus ']', and the message
    // starts right after it.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find("\r\n", pos);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = file.substr(pos, end - pos);
        pos = end + 2;
        // An empty line is kept as "" so a message that ends with its own CRLF can be seen; a file
        // ending in CRLF stops the loop without adding one.
        if (line.empty()) {
            out.push_back("");
            continue;
        }
        EXPECT_GE(line.size(), 25u) << line;
        EXPECT_EQ('[', line[0]) << line;
        EXPECT_EQ(']', line[24]) << line;
        out.push_back(line.substr(25));
    }
    return out;
}
} // namespace

TEST(Log, TimeStampFormat) {
    const struct {
        SYSTEMTIME st;
        const char* expected;
    } cases[] = {
        {{2014, 3, 0, 5, 9, 7, 3, 4}, "[2014/03/05 09:07:03 004]"},
        {{2013, 12, 3, 18, 7, 56, 0, 42}, "[2013/12/18 07:56:00 042]"},
        {{2026, 11, 0, 30, 23, 59, 59, 999}, "[2026/11/30 23:59:59 999]"},
    };
    for (const auto& c : cases) {
        char stamp[64] = {};
        FormatLogStamp(c.st, stamp, sizeof(stamp));
        EXPECT_STREQ(c.expected, stamp);
    }
}

// No key, a key without the value, and 0 all leave the log off; only 1 turns it on. The log path
// is known and the folder is made either way, and a Trace before Init writes nothing.
TEST(Log, SaveLogDecidesWhetherLinesAreWritten) {
    const struct {
        AppFixture::SaveLog mode;
        bool on;
    } cases[] = {
        {AppFixture::SaveLog::NoKey, false},
        {AppFixture::SaveLog::KeyWithoutValue, false},
        {AppFixture::SaveLog::Zero, false},
        {AppFixture::SaveLog::One, true},
    };
    for (const auto& c : cases) {
        AppFixture app(c.mode);
        COMMONLIB::CTraceLog log;
        log.Trace(L"before init");
        EXPECT_EQ(c.on, log.Init(app.Name().c_str()) != FALSE);
        EXPECT_EQ(app.LogFile(), log.LogFile());
        const DWORD attrs = GetFileAttributesW(app.Folder().c_str());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attrs) << "the log folder is made either way";
        EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
        log.Trace(L"%s(%d) hello %s", L"Op", 7, L"world");
        if (c.on) {
            const std::vector<std::string> lines = Messages(ReadBytes(app.LogFile()));
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("Op(7) hello world", lines[0]);
        } else {
            EXPECT_FALSE(testsupport::Exists(app.LogFile()));
        }
    }
}

// A run that only reports (/Status) changes nothing: it opens the program's key for reading only, does
// not flush it, and makes the log folder only when the log is on. An ordinary run asks for full access.
TEST(Log, AReportOnlyRunOpensTheKeyForReadingAndMakesTheFolderOnlyForTheLog) {
    using Access = COMMONLIB::CTraceLog::Access;
    // Static so that the capture-less lambda, which converts to a function pointer, can record
    // into it.
    static std::vector<REGSAM> s_sams;
    const PLATFORM saved = g_Platform;
    g_Platform.RegOpenKeyExW = [](HKEY hRoot, LPCWSTR pszPath, DWORD dwOptions, REGSAM sam, PHKEY phKey) {
        s_sams.push_back(sam);
        return ::RegOpenKeyExW(hRoot, pszPath, dwOptions, sam, phKey);
    };
    const struct {
        AppFixture::SaveLog mode;
        Access access;
        bool on, folder;
    } cases[] = {
        {AppFixture::SaveLog::NoKey, Access::ReadOnly, false, false},
        {AppFixture::SaveLog::Zero, Access::ReadOnly, false, false},
        {AppFixture::SaveLog::One, Access::ReadOnly, true, true},
        {AppFixture::SaveLog::Zero, Access::Full, false, true},
        {AppFixture::SaveLog::One, Access::Full, true, true},
    };
    for (const auto& c : cases) {
        const std::string where = std::string(c.access == Access::Full ? "full" : "read-only") +
                                  ", SaveLog mode " + std::to_string(static_cast<int>(c.mode));
        AppFixture app(c.mode);
        s_sams.clear();
        COMMONLIB::CTraceLog log;
        EXPECT_EQ(c.on, log.Init(app.Name().c_str(), c.access) != FALSE) << where;
        EXPECT_EQ(c.folder, testsupport::Exists(app.Folder())) << where;
        ASSERT_FALSE(s_sams.empty()) << where;
        // Full access asks for KEY_ALL_ACCESS on every open; read-only asks for no bit outside
        // KEY_READ.
        for (const REGSAM sam : s_sams) {
            if (c.access == Access::Full)
                EXPECT_EQ(static_cast<REGSAM>(KEY_ALL_ACCESS), sam) << where;
            else
                EXPECT_EQ(0u, sam & ~static_cast<REGSAM>(KEY_READ))
                    << where << ": asked for 0x" << std::hex << sam;
        }
        log.Trace(L"line");
        EXPECT_EQ(c.on, testsupport::Exists(app.LogFile())) << where;
    }
    g_Platform = saved;
}

// A message without CRLF gets one, and a message that already ends in CRLF gets another, leaving
// an empty line; the second instance appends instead of truncating.
TEST(Log, LinesAreAppendedAndCrLfLeavesAnEmptyLine) {
    AppFixture app(AppFixture::SaveLog::One);
    {
        COMMONLIB::CTraceLog first;
        ASSERT_TRUE(first.Init(app.Name().c_str()));
        first.Trace(L"one");
        first.Trace(L"two\r\n");
    }
    COMMONLIB::CTraceLog second;
    ASSERT_TRUE(second.Init(app.Name().c_str()));
    second.Trace(L"three %d", 3);
    const std::vector<std::string> lines = Messages(ReadBytes(app.LogFile()));
    const std::vector<std::string> expected = {"one", "two", "", "three 3"};
    EXPECT_EQ(expected, lines);
}

// The expected bytes come from the same thread code page, and the é must not appear in its UTF-8
// form.
TEST(Log, TextIsConvertedToTheAnsiCodePage) {
    AppFixture app(AppFixture::SaveLog::One);
    COMMONLIB::CTraceLog log;
    ASSERT_TRUE(log.Init(app.Name().c_str()));
    const wchar_t text[] = L"caf\u00E9 \u4E2D";
    log.Trace(L"%s", text);
    char expected[64] = {};
    const int n =
        WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, expected, sizeof(expected), nullptr, nullptr);
    ASSERT_GT(n, 1);
    const std::vector<std::string> lines = Messages(ReadBytes(app.LogFile()));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(expected), lines[0]);
    EXPECT_EQ(std::string::npos, lines[0].find("\xC3\xA9")) << "not UTF-8";
}

TEST(Log, OverlongMessagesAreCut) {
    AppFixture app(AppFixture::SaveLog::One);
    COMMONLIB::CTraceLog log;
    ASSERT_TRUE(log.Init(app.Name().c_str()));
    const std::wstring huge(10000, L'x');
    log.Trace(L"%s", huge.c_str());
    const std::vector<std::string> lines = Messages(ReadBytes(app.LogFile()));
    ASSERT_EQ(1u, lines.size());
    // The log keeps 4095 characters and the console keeps 2047, one less than 4096 and 2048.
    EXPECT_EQ(std::string(4095, 'x'), lines[0]);

    testsupport::StdoutCapture out;
    PrintConsole(COLOR_CYAN, L"%s", huge.c_str());
    EXPECT_EQ(std::string(2047, 'x'), out.Text());
}

TEST(Log, RedirectedConsoleGetsTheSameTextAsUtf8) {
    testsupport::StdoutCapture out;
    PrintConsole(COLOR_RED, L"g_csDRVPath'%s'\r\n", L"C:\\Tr\u00E4iber\\\u4E2D");
    PrintConsole(COLOR_GREEN, L"n=%d 0x%08x\r\n", -5, 0xE000020Bu);
    // The console output is UTF-8 and %08x prints lowercase hex.
    EXPECT_EQ("g_csDRVPath'C:\\Tr\xC3\xA4iber\\\xE4\xB8\xAD'\r\nn=-5 0xe000020b\r\n", out.Text());
}

// System messages lose their trailing CR/LF; codes above 0x80040200 up to 0x8004FFFF become
// "IDispatch error #" plus their distance from it, so 0x8004FFFF gives 65023; 0x80040200 itself
// and other codes give "Unknown error" with the code in upper-case hex.
TEST(Log, ErrorTextForms) {
    const std::wstring notFound = ErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(notFound.empty());
    EXPECT_NE(L'\n', notFound.back());
    EXPECT_NE(L'\r', notFound.back());
    EXPECT_NE(notFound.find(L"not found"), std::wstring::npos) << testsupport::Utf8(notFound);

    EXPECT_EQ(L"IDispatch error #5", ErrorText(0x80040205));
    EXPECT_EQ(L"IDispatch error #65023", ErrorText(0x8004FFFF));
    EXPECT_EQ(L"Unknown error 0x80040200", ErrorText(0x80040200));
    EXPECT_EQ(L"Unknown error 0x80050000", ErrorText(0x80050000));
    EXPECT_EQ(L"Unknown error 0xE0BADBAD", ErrorText(0xE0BADBAD));
}

TEST(Log, DifxCallbackLineForms) {
    AppFixture app(AppFixture::SaveLog::One);
    ASSERT_TRUE(g_TraceLog.Init(app.Name().c_str()));
    testsupport::StdoutCapture out;
    DifxLogCallback(DIFXAPI_INFO, 0, L"Copying files", nullptr);
    DifxLogCallback(DIFXAPI_ERROR, 2, L"No INF", nullptr);
    // The event number is the DIFXAPI log type's value; a nonzero error code is appended as
    // "(0x%08x)", and a zero code adds nothing.
    EXPECT_EQ("LOG Event:1, Copying files\r\nLOG Event:3, No INF(0x00000002)\r\n", out.Text());
    const std::vector<std::string> lines = Messages(ReadBytes(app.LogFile()));
    const std::vector<std::string> expected = {"LOG Event:1, Copying files",
                                               "LOG Event:3, No INF(0x00000002)"};
    EXPECT_EQ(expected, lines);
}

namespace {
// Simulates SHGetSpecialFolderPathW failing, with an empty path.
BOOL WINAPI NoFolder(HWND, LPWSTR pszPath, int, BOOL) {
    pszPath[0] = L'\0';
    return FALSE;
}
} // namespace

// Without the documents folder a bare "\<app>" would name a folder at the root of the current drive:
// no folder is made there, and no line is written anywhere, even with SaveLog on.
TEST(Log, NoDocumentsFolderMeansNoLog) {
    AppFixture app(AppFixture::SaveLog::One);
    const std::wstring stray = L"\\" + app.Name();
    const PLATFORM saved = g_Platform;
    g_Platform.SHGetSpecialFolderPathW = NoFolder;
    COMMONLIB::CTraceLog log;
    log.Init(app.Name().c_str());
    // Restored right after Init, so only Init sees the missing folder.
    g_Platform = saved;
    log.Trace(L"%s(%d) lost", L"Op", 1);
    EXPECT_EQ(L"", log.LogFile());
    EXPECT_FALSE(testsupport::Exists(stray)) << "a log folder at the root of the current drive";
    EXPECT_FALSE(testsupport::Exists(stray + L"\\Halvoren.log"));
    EXPECT_FALSE(testsupport::Exists(app.LogFile()));
    // Cleanup in case a stray folder was made after all.
    testsupport::DeleteTree(stray);
}
