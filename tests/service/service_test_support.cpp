#include "service_test_support.h"

#include <cstddef>
#include <cstring>

#include "device_monitor.h"
#include "genie_launch.h"
#include "service_commands.h"
#include "service_runtime.h"

LogCapture::LogCapture() {
    wchar_t szDir[MAX_PATH] = {};
    wchar_t szFile[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szDir);
    GetTempFileNameW(szDir, L"sql", 0, szFile);
    m_csPath = szFile;
    m_hFile = CreateFileW(szFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, m_hFile);
    g_hLogFile = m_hFile;
}

LogCapture::~LogCapture() {
    g_hLogFile = nullptr;
    CloseHandle(m_hFile);
    DeleteFileW(m_csPath.c_str());
}

std::string LogCapture::Bytes() const {
    std::string bytes;
    HANDLE hRead = CreateFileW(m_csPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hRead == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(hRead, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
        bytes.append(buffer, dwRead);
    CloseHandle(hRead);
    return bytes;
}

std::wstring LogCapture::Text() const {
    std::string bytes = Bytes();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

std::vector<std::wstring> LogCapture::Lines() const {
    std::vector<std::wstring> lines;
    std::wstring text = Text();
    size_t start = 0;
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

bool LogCapture::Has(const std::wstring& line) const {
    for (const std::wstring& l : Lines()) {
        if (l == line)
            return true;
    }
    return false;
}

void ResetServiceState() {
    g_bResumeFromSuspend = FALSE;
    g_hServiceStatus = nullptr;
    g_ServiceStatus = {};
    g_InitGenieThread = nullptr;
    g_DoEjectCDROMThread = nullptr;
    g_hInitServiceThread = nullptr;
    g_hServiceRunningEvent = nullptr;
    g_GenieProcessInfo = {};
    delete g_pDeviceMonitor;
    g_pDeviceMonitor = nullptr;
}

void ServiceTest::SetUp() {
    m_stSavedPlatform = g_Platform;
    ResetServiceState();
}

void ServiceTest::TearDown() {
    g_Platform = m_stSavedPlatform;
    ResetServiceState();
}

std::wstring JoinLines(const std::vector<std::wstring>& lines) {
    std::wstring all;
    for (const std::wstring& l : lines)
        all += l + L" | ";
    return all;
}

std::vector<BYTE> MakeInterfaceEvent(const std::wstring& csName, const GUID& classGuid) {
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    size_t cbSize = kNameOffset + (csName.size() + 1) * sizeof(wchar_t);
    if (cbSize < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        cbSize = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
    std::vector<BYTE> record(cbSize, 0);
    auto* pEvent = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    pEvent->dbcc_size = static_cast<DWORD>(cbSize);
    pEvent->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    pEvent->dbcc_classguid = classGuid;
    memcpy(record.data() + kNameOffset, csName.c_str(), (csName.size() + 1) * sizeof(wchar_t));
    return record;
}
