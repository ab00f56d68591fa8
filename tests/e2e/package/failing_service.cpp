// Stands in for Senquill.exe in a test-only package: a service that never reaches RUNNING.
// "-install" and "-uninstall" create and delete the service "Senquill" as the real program does; started
// by the control manager ("-enable") it ends at once without reporting to it. "-end" asks it to stop.
#include <windows.h>

#include <cwchar>

namespace {
constexpr wchar_t kName[] = L"Senquill";

int Install() {
    wchar_t module[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 1;
    wchar_t command[MAX_PATH + 16] = {};
    _snwprintf_s(command, _countof(command), _TRUNCATE, L"\"%ls\" -enable", module);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return 1;
    SC_HANDLE service = CreateServiceW(manager, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

int Control(bool remove) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 1;
    SC_HANDLE service = OpenServiceW(manager, kName, SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status{};
        if (remove)
            DeleteService(service);
        else
            ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}
} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: failing_service -install|-uninstall|-end|-enable\n");
        return -1;
    }
    if (std::wcscmp(argv[1], L"-install") == 0)
        return Install();
    if (std::wcscmp(argv[1], L"-uninstall") == 0)
        return Control(true);
    if (std::wcscmp(argv[1], L"-end") == 0)
        return Control(false);
    return 1; // "-enable": never calls the control dispatcher, so the start fails
}
