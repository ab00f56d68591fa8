#pragma once
// Shared helpers of the service tests: collecting the service's own log messages, and putting the
// platform table and the process-wide state back after each test.
#include <gtest/gtest.h>

#include "platform.h"
#include "service_log.h"
#include "log_lines.h"

#include <string>
#include <vector>

// Switches the service's log on into a fresh temporary folder for the life of the object, and
// reads back the messages the code under test wrote there. The capture's own opening and closing
// of the log are not calls of the code under test: they bypass the platform table.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages so far, each with "\r\n" after it.
    std::wstring Text() const;
    // The messages so far, one per line of the file (malformed lines are marked as such).
    std::vector<std::wstring> Lines() const;
    // The lines with their stamps and ids.
    std::vector<LogLine> Parsed() const;
    // Raw bytes of the file.
    std::string Bytes() const;
    bool Has(const std::wstring& line) const;
    const std::wstring& Folder() const { return m_csFolder; }
    std::wstring LogPath() const { return m_csFolder + L"\\Senquill.log"; }
    std::wstring OldLogPath() const { return m_csFolder + L"\\Senquill.old.log"; }

  private:
    std::wstring m_csFolder;
    HANDLE m_hOuter = nullptr;
};

// Sets SaveLog under HKLM\SOFTWARE\Tolvane in the chosen registry view (removed when absent); the
// destructor puts the key back as it was.
class SaveLogValue {
  public:
    explicit SaveLogValue(REGSAM samView = KEY_WOW64_64KEY);
    ~SaveLogValue();
    SaveLogValue(const SaveLogValue&) = delete;
    SaveLogValue& operator=(const SaveLogValue&) = delete;
    void Set(DWORD dwType, const void* pData, DWORD cbData);
    void SetDword(DWORD dwValue) { Set(REG_DWORD, &dwValue, sizeof(dwValue)); }

  private:
    REGSAM m_samView;
    HKEY m_hKey = nullptr;
    bool m_bCreated = false;
};

// Writes a log file as an earlier run of this version left it: made for the system and the
// administrators alone (a file that others may open is moved aside by the log).
void WriteEarlierLog(const std::wstring& path, const std::string& bytes);

// A fresh empty folder under the temporary folder; removed (with its files) by RemoveTempFolder.
std::wstring MakeTempFolder();
void RemoveTempFolder(const std::wstring& folder);

// Fixture base: restores the platform table and clears the service's globals around each test.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    PlatformTable m_stSavedPlatform{};
};

void ResetServiceState();

// Returns "a, b, c" for failure messages.
std::wstring JoinLines(const std::vector<std::wstring>& lines);

// A device-interface event record as the control manager hands it over: header, class, name and
// its terminating zero, dbcc_size covering all of it.
std::vector<BYTE> MakeInterfaceEvent(const std::wstring& csName, const GUID& classGuid = GUID{});
