/*
 * Provides test support for the service tests: a SaveLog registry value under
 * HKLM\SOFTWARE\Tolvane, temporary folders, a capture of the service's log file, and a reset of
 * the service's process-wide state. LogCapture's readers build on one another: Bytes reads the
 * file, Parsed splits it, Lines keeps the messages, and Text and Has work on those lines, so each
 * call rereads the file. ServiceTest saves the platform table in SetUp and restores it in TearDown
 * before resetting, so ResetServiceState runs with the table saved at SetUp.
 */
#include "service_test_support.h"

#include <sddl.h>

#include <cstddef>
#include <cstring>

#include "device_monitor.h"
#include "genie_launch.h"
#include "service_commands.h"
#include "service_events.h"
#include "service_runtime.h"

SaveLogValue::SaveLogValue(REGSAM samView) : m_samView(samView) {
    DWORD dwDisposition = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane", 0, nullptr, 0,
                                             KEY_ALL_ACCESS | m_samView, nullptr, &m_hKey, &dwDisposition));
    // The key is deleted in the destructor only when this object made it, so a key that already
    // existed keeps its other values.
    m_bCreated = dwDisposition == REG_CREATED_NEW_KEY;
    // Clears any leftover SaveLog so each test starts with the value absent; the result is ignored
    // because the value may not exist.
    RegDeleteValueW(m_hKey, L"SaveLog");
}

SaveLogValue::~SaveLogValue() {
    RegDeleteValueW(m_hKey, L"SaveLog");
    RegCloseKey(m_hKey);
    if (m_bCreated)
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane", m_samView, 0);
}

void SaveLogValue::Set(DWORD dwType, const void* pData, DWORD cbData) {
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(m_hKey, L"SaveLog", 0, dwType, static_cast<const BYTE*>(pData), cbData));
}

std::wstring MakeTempFolder() {
    wchar_t szDir[MAX_PATH] = {};
    wchar_t szFile[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szDir);
    // With a unique number of 0 this creates an empty file under a fresh name; deleting it frees
    // that name for the directory.
    GetTempFileNameW(szDir, L"sql", 0, szFile);
    DeleteFileW(szFile);
    EXPECT_TRUE(CreateDirectoryW(szFile, nullptr)) << GetLastError();
    return szFile;
}

void RemoveTempFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW stFound = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &stFound);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = stFound.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            // The reparse-point check comes before the directory check because a directory link
            // carries both attributes.
            if (stFound.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A link: removed itself, never what it leads to.
                if (!RemoveDirectoryW(path.c_str()))
                    DeleteFileW(path.c_str());
            } else if (stFound.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTempFolder(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(hFind, &stFound));
        FindClose(hFind);
    }
    // RemoveDirectoryW succeeds only on an empty folder, so it runs after every entry has been
    // removed.
    RemoveDirectoryW(folder.c_str());
}

void WriteEarlierLog(const std::wstring& path, const std::string& bytes) {
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    // The protected DACL grants full access to SYSTEM and the built-in Administrators only.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                     SDDL_REVISION_1, &pSecurity, nullptr));
    SECURITY_ATTRIBUTES stAttributes = {sizeof(stAttributes), pSecurity, FALSE};
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &stAttributes, CREATE_ALWAYS, 0, nullptr);
    LocalFree(pSecurity);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD dwWritten = 0;
    WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &dwWritten, nullptr);
    CloseHandle(hFile);
}

LogCapture::LogCapture() {
    m_csFolder = MakeTempFolder();
    // A capture inside another one takes the log over until it ends.
    m_hOuter = g_hLogFile;
    g_hLogFile = nullptr;
    // The capture's own open goes through the real functions, so fakes a test installed neither
    // see nor fail it; the saved table is put back right after.
    PlatformTable stSaved = g_Platform;
    g_Platform.CreateFileW = ::CreateFileW;
    g_Platform.CloseHandle = ::CloseHandle;
    g_Platform.GetFileAttributesW = ::GetFileAttributesW;
    g_Platform.GetFileInformationByHandle = ::GetFileInformationByHandle;
    g_Platform.GetSecurityInfo = ::GetSecurityInfo;
    g_Platform.LocalFree = ::LocalFree;
    g_Platform.OpenProcessToken = ::OpenProcessToken;
    g_Platform.GetTokenInformation = ::GetTokenInformation;
    g_Platform.ConvertStringSecurityDescriptorToSecurityDescriptorW =
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW;
    g_Platform.DeleteFileW = ::DeleteFileW;
    g_Platform.MoveFileExW = ::MoveFileExW;
    EXPECT_TRUE(CMOpenLogInFolder(m_csFolder.c_str()));
    g_Platform = stSaved;
}

LogCapture::~LogCapture() {
    // The real CloseHandle is used for the capture's own close, and the test's function is put
    // back afterwards.
    auto pfnClose = g_Platform.CloseHandle;
    g_Platform.CloseHandle = ::CloseHandle;
    CMCloseLog();
    g_Platform.CloseHandle = pfnClose;
    // Hands the log back to the enclosing capture, or to nullptr when there was none.
    g_hLogFile = m_hOuter;
    RemoveTempFolder(m_csFolder);
}

std::string LogCapture::Bytes() const {
    return ReadWholeFile(LogPath());
}

std::vector<LogLine> LogCapture::Parsed() const {
    return ParseLogFile(Bytes());
}

std::vector<std::wstring> LogCapture::Lines() const {
    return Messages(Parsed());
}

std::wstring LogCapture::Text() const {
    std::wstring text;
    for (const std::wstring& line : Lines())
        text += line + L"\r\n";
    return text;
}

bool LogCapture::Has(const std::wstring& line) const {
    for (const std::wstring& l : Lines()) {
        if (l == line)
            return true;
    }
    return false;
}

void ResetServiceState() {
    // A device worker that a test left running ends with the stop, as in the service.
    for (HANDLE* phThread : {&g_hDeviceWorkerThread, &g_hStopProgressThread}) {
        if (*phThread == nullptr)
            continue;
        size_t nDiscarded = 0;
        // The stop and the stopped event are both signalled before the wait, and the thread gets
        // up to 10 s to return.
        SignalStop(&nDiscarded);
        if (g_hServiceStoppedEvent != nullptr)
            ::SetEvent(g_hServiceStoppedEvent);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(*phThread, 10000)) << "a service thread never ended";
        ::CloseHandle(*phThread);
    }
    // Globals are cleared only after the threads have ended; apart from the thread handles closed
    // above, the handles are dropped and not closed.
    g_bResumeFromSuspend = FALSE;
    ResetRepeatedErrors();
    g_hServiceStatus = nullptr;
    g_ServiceStatus = {};
    g_hInitServiceThread = nullptr;
    g_hDeviceWorkerThread = nullptr;
    g_hStopProgressThread = nullptr;
    g_hServiceRunningEvent = nullptr;
    g_hServiceStoppedEvent = nullptr;
    ResetServiceRuntime();
    g_GenieProcessInfo = {};
    // Deleting a null monitor does nothing, so this is harmless when no test made one.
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
    // For the name "ab" the size is the name's offset plus 3 * 2 bytes. Short names are padded up
    // to the full struct size.
    size_t cbSize = kNameOffset + (csName.size() + 1) * sizeof(wchar_t);
    if (cbSize < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        cbSize = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
    std::vector<BYTE> record(cbSize, 0);
    auto* pEvent = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    pEvent->dbcc_size = static_cast<DWORD>(cbSize);
    pEvent->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    pEvent->dbcc_classguid = classGuid;
    // The copy includes the terminating zero, which the size above accounts for.
    memcpy(record.data() + kNameOffset, csName.c_str(), (csName.size() + 1) * sizeof(wchar_t));
    return record;
}
