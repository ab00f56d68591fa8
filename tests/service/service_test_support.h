#pragma once
// Shared helpers of the service tests: collecting the service's own log messages, and putting the
// platform table and the process-wide state back after each test.
#include <gtest/gtest.h>

#include "platform.h"
#include "service_log.h"

#include <string>
#include <vector>

// Opens a fresh temporary file as the service's log handle for the life of the object.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, exactly as written.
    std::wstring Text() const;
    // The log cut into messages at each "\r\n" (the line ends removed).
    std::vector<std::wstring> Lines() const;
    // Raw bytes of the file.
    std::string Bytes() const;
    bool Has(const std::wstring& line) const;

  private:
    std::wstring m_csPath;
    HANDLE m_hFile = nullptr;
};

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
