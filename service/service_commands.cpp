#include "service_commands.h"
#include "service_events.h"
#include "platform.h"
#include "service_log.h"
#include "service_runtime.h"

#include <cwchar>

wchar_t g_szModulePath[kPathChars];
wchar_t g_szBinaryPathName[kPathChars];
wchar_t g_szServiceName[kPathChars];
wchar_t g_szServiceDescription[kPathChars];

namespace {

constexpr wchar_t kServiceName[] = L"Senquill";
constexpr wchar_t kServiceSwitch[] = L"-enable";
constexpr wchar_t kDescription[] = L"Provides the RIL services for 2G, 3G and 4G.";
constexpr char kFrameworkFailure[] = "Fatal Error: MFC initialization failed\n";

// Why the module path is empty, when it is: InstallService reports it.
DWORD g_dwModulePathError = ERROR_SUCCESS;

struct COMMAND_ENTRY {
    const wchar_t* pszSwitch;
    void (*pfnHandler)();
};

const COMMAND_ENTRY kCommands[] = {
    {L"-begin", BeginService},     {L"-enable", RunService},          {L"-end", EndService},
    {L"-install", InstallService}, {L"-uninstall", UninstallService},
};

void WriteFrameworkFailure() {
    HANDLE hOut = g_Platform.GetStdHandle(STD_OUTPUT_HANDLE);
    if (hOut == nullptr || hOut == INVALID_HANDLE_VALUE)
        return;
    DWORD dwWritten = 0;
    ::WriteFile(hOut, kFrameworkFailure, sizeof(kFrameworkFailure) - 1, &dwWritten, nullptr);
}

// Opens the manager; logs and returns null on failure.
SC_HANDLE OpenManager(DWORD dwAccess, const wchar_t* pszFailure) {
    CMWriteLog(L"ACTION: Open the service control manager.\r\n");
    SC_HANDLE hManager = g_Platform.OpenSCManagerW(nullptr, nullptr, dwAccess);
    if (hManager == nullptr) {
        DWORD dwError = ::GetLastError();
        CMWriteLog(pszFailure, dwError);
    }
    return hManager;
}

// Opens this service under an open manager; on failure closes the manager, logs, returns null.
SC_HANDLE OpenOwnService(SC_HANDLE hManager) {
    CMWriteLog(L"ACTION: Open the service.\r\n");
    SC_HANDLE hService = g_Platform.OpenServiceW(hManager, g_szServiceName, SERVICE_ALL_ACCESS);
    if (hService == nullptr) {
        DWORD dwError = ::GetLastError();
        g_Platform.CloseServiceHandle(hManager);
        CMWriteLog(L"ERROR: Failed to open the service for the error(%d).\r\n", dwError);
    }
    return hService;
}

constexpr wchar_t kManagerFailure[] =
    L"ERROR: Failed to open the service control manager for the error(%d).\r\n";

} // namespace

bool InitAppFramework(HMODULE hModule, const wchar_t* pszCommandLine) {
    if (hModule == nullptr || pszCommandLine == nullptr)
        return false;
    // A corrupted heap ends the process instead of running on with damaged state.
    if (!g_Platform.HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0))
        return false;
    // Libraries loaded later never come from the current folder.
    if (!g_Platform.SetDllDirectoryW(L""))
        return false;
    return true;
}

void RestrictLibrarySearch() {
    // Windows 7 without its loader update lacks the call: there it is left out.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE hKernel = g_Platform.GetModuleHandleW(L"kernel32.dll");
    if (hKernel == nullptr)
        return;
    auto pfnSetDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(g_Platform.GetProcAddress(hKernel, "SetDefaultDllDirectories")));
    if (pfnSetDefault != nullptr)
        pfnSetDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int SenquillMain(int argc, wchar_t** argv) {
    RestrictLibrarySearch();
    if (!InitAppFramework(g_Platform.GetModuleHandleW(nullptr), g_Platform.GetCommandLineW())) {
        WriteFrameworkFailure();
        return -1;
    }
    if (argc < 2 || argv == nullptr || argv[1] == nullptr)
        return -1;
    // The log switch is read once per run, before the first message.
    CMOpenLog();

    // A switch longer than the buffer is cut, and then matches nothing.
    wchar_t szCommand[kPathChars] = {};
    wcsncpy(szCommand, argv[1], kPathChars - 1);
    if (szCommand[0] == L'/')
        szCommand[0] = L'-';

    int bInitialized = 0;
    InitServiceGlobals(&bInitialized);
    if (!bInitialized)
        return -1;

    CMWriteLog(L"ACTION: Execute the command(%s)\r\n", szCommand);
    int bExecuted = 0;
    ExecuteCommand(szCommand, &bExecuted);
    if (bExecuted)
        return 0;
    CMWriteLog(L"ERROR: Failed to execute the command\r\n");
    return -1;
}

void InitServiceGlobals(int* pbDone) {
    DWORD nChars = g_Platform.GetModuleFileNameW(nullptr, g_szModulePath, kPathChars);
    g_dwModulePathError = nChars == 0 ? ::GetLastError() : ERROR_SUCCESS;
    bool bPathComplete = nChars > 0 && nChars < kPathChars;
    if (nChars >= kPathChars)
        nChars = kPathChars - 1;
    g_szModulePath[nChars] = L'\0';

    // Quoted, so that a path with blanks cannot be read as a shorter program plus arguments.
    // A cut module path or a command line that does not fit leaves the binary path empty, and
    // InstallService refuses to register it.
    g_szBinaryPathName[0] = L'\0';
    if (bPathComplete) {
        int n = _snwprintf(g_szBinaryPathName, kPathChars, L"\"%s\" %s", g_szModulePath, kServiceSwitch);
        if (n < 0 || static_cast<size_t>(n) >= kPathChars)
            g_szBinaryPathName[0] = L'\0';
    }
    g_szBinaryPathName[kPathChars - 1] = L'\0';

    _snwprintf(g_szServiceName, kPathChars - 1, L"%s", kServiceName);
    g_szServiceName[kPathChars - 1] = L'\0';

    *pbDone = 1;
}

void ExecuteCommand(const wchar_t* pszCommand, int* pbDone) {
    for (const COMMAND_ENTRY& stEntry : kCommands) {
        if (wcscmp(pszCommand, stEntry.pszSwitch) == 0) {
            stEntry.pfnHandler();
            *pbDone = 1;
            return;
        }
    }
}

void BeginService() {
    SC_HANDLE hManager = OpenManager(SC_MANAGER_ALL_ACCESS, kManagerFailure);
    if (hManager == nullptr)
        return;
    SC_HANDLE hService = OpenOwnService(hManager);
    if (hService == nullptr)
        return;

    CMWriteLog(L"ACTION: Start the service.\r\n");
    BOOL bStarted = g_Platform.StartServiceW(hService, 0, nullptr);
    DWORD dwError = ::GetLastError();
    g_Platform.CloseServiceHandle(hService);
    g_Platform.CloseServiceHandle(hManager);
    if (!bStarted)
        CMWriteLog(L"ERROR: Failed to start the service for the error(%d).\r\n", dwError);
}

void EndService() {
    SC_HANDLE hManager = OpenManager(SC_MANAGER_ALL_ACCESS, kManagerFailure);
    if (hManager == nullptr)
        return;
    SC_HANDLE hService = OpenOwnService(hManager);
    if (hService == nullptr)
        return;

    CMWriteLog(L"ACTION: Stop the service.\r\n");
    SERVICE_STATUS stStatus = {};
    BOOL bStopped = g_Platform.ControlService(hService, SERVICE_CONTROL_STOP, &stStatus);
    DWORD dwError = ::GetLastError();
    g_Platform.CloseServiceHandle(hService);
    g_Platform.CloseServiceHandle(hManager);
    if (!bStopped)
        CMWriteLog(L"ERROR: Failed to stop the service with error code( %d ).\r\n", dwError);
}

namespace {
void CreateOwnService() {
    if (g_szBinaryPathName[0] == L'\0') {
        if (g_szModulePath[0] == L'\0')
            CMWriteLog(L"ERROR: Failed to get the path of the program for the error(%d).\r\n",
                       g_dwModulePathError);
        else
            CMWriteLog(
                L"ERROR: The path of the program is too long for the command line of the service(%s).\r\n",
                g_szModulePath);
        return;
    }

    SC_HANDLE hManager = OpenManager(SC_MANAGER_CREATE_SERVICE, kManagerFailure);
    if (hManager == nullptr)
        return;

    CMWriteLog(L"ACTION: Create the service.\r\n");
    SC_HANDLE hService = g_Platform.CreateServiceW(
        hManager, g_szServiceName, g_szServiceName, SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
        g_szBinaryPathName, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (hService == nullptr) {
        DWORD dwError = ::GetLastError();
        g_Platform.CloseServiceHandle(hManager);
        CMWriteLog(L"ERROR: Failed to create the service for the error(%d).\r\n", dwError);
        return;
    }

    CMWriteLog(L"ACTION: Add the description of the service.\r\n");
    wcsncpy(g_szServiceDescription, kDescription, kPathChars - 1);
    g_szServiceDescription[kPathChars - 1] = L'\0';
    SERVICE_DESCRIPTIONW stDescription = {g_szServiceDescription};
    g_Platform.ChangeServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, &stDescription);

    g_Platform.CloseServiceHandle(hService);
    g_Platform.CloseServiceHandle(hManager);
}

void DeleteOwnService() {
    // This one message has no line end of its own.
    SC_HANDLE hManager = OpenManager(SC_MANAGER_CREATE_SERVICE,
                                     L"ERROR: Failed to open the service control manager for the error(%d).");
    if (hManager == nullptr)
        return;
    SC_HANDLE hService = OpenOwnService(hManager);
    if (hService == nullptr)
        return;

    CMWriteLog(L"ACTION: Delete the service.\r\n");
    BOOL bDeleted = g_Platform.DeleteService(hService);
    DWORD dwError = ::GetLastError();
    g_Platform.CloseServiceHandle(hService);
    g_Platform.CloseServiceHandle(hManager);
    if (!bDeleted)
        CMWriteLog(L"ERROR: Failed to delete the service for the error(%d).\r\n", dwError);
}
} // namespace

// The event source is the program's own concern beside the service: registered whenever the
// program's path is known (a repeated -install mends it), and removed by every -uninstall.
void InstallService() {
    CreateOwnService();
    if (g_szModulePath[0] != L'\0')
        RegisterEventSourceKey(g_szModulePath);
}

void UninstallService() {
    DeleteOwnService();
    DeleteEventSourceKey();
}
