// Stands in for Windows Installer's service actions (InstallServices, StartServices, StopServices,
// DeleteServices) when the emulator replays an install script, and reads a service's registration:
//   service_actions create NAME DISPLAY TYPE START ERROR COMMAND  (or reconfigure an existing one)
//   service_actions start NAME   waits up to 30 s for RUNNING (the ServiceControl table's Wait)
//   service_actions stop NAME    waits up to 30 s for STOPPED
//   service_actions delete NAME
//   service_actions disable NAME
//   service_actions query NAME   prints "state N", "pid N", "start N", "type N", "error N", "account A",
//   "command C"
// Exit code 0 on success, 1 on failure (with the reason on standard error), 3 for no such service.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {
struct Owned {
    SC_HANDLE h;
    explicit Owned(SC_HANDLE value) : h(value) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (h)
            CloseServiceHandle(h);
    }
};

int Fail(const wchar_t* what) {
    std::fwprintf(stderr, L"service_actions: %ls failed (error %lu)\n", what, GetLastError());
    return 1;
}

// The state is looked at every 250 ms for up to 5 minutes: a bound, not a guess of how long it takes.
bool WaitFor(SC_HANDLE service, DWORD state) {
    for (int i = 0; i < 1200; ++i) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status))
            return false;
        if (status.dwCurrentState == state)
            return true;
        Sleep(250);
    }
    return false;
}
} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fwprintf(stderr, L"usage: service_actions create|start|stop|delete|disable|query NAME ...\n");
        return 2;
    }
    const std::wstring verb = argv[1];
    Owned manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.h)
        return Fail(L"OpenSCManager");
    if (verb == L"create") {
        if (argc != 8)
            return 2;
        const DWORD type = wcstoul(argv[4], nullptr, 10), start = wcstoul(argv[5], nullptr, 10),
                    error = wcstoul(argv[6], nullptr, 10) & 0x7FFF; // without the installer's "vital" bit
        Owned created(CreateServiceW(manager.h, argv[2], argv[3], SERVICE_ALL_ACCESS, type, start, error,
                                     argv[7], nullptr, nullptr, nullptr, nullptr, nullptr));
        if (created.h)
            return 0;
        if (GetLastError() != ERROR_SERVICE_EXISTS)
            return Fail(L"CreateService");
        Owned existing(OpenServiceW(manager.h, argv[2], SERVICE_ALL_ACCESS));
        if (!existing.h || !ChangeServiceConfigW(existing.h, type, start, error, argv[7], nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, argv[3]))
            return Fail(L"ChangeServiceConfig");
        return 0;
    }
    Owned service(OpenServiceW(manager.h, argv[2], SERVICE_ALL_ACCESS));
    if (!service.h)
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 3 : Fail(L"OpenService");
    SERVICE_STATUS status{};
    if (verb == L"start") {
        if (!StartServiceW(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return Fail(L"StartService");
        return WaitFor(service.h, SERVICE_RUNNING) ? 0 : Fail(L"waiting for RUNNING");
    }
    if (verb == L"stop") {
        if (QueryServiceStatus(service.h, &status) && status.dwCurrentState == SERVICE_STOPPED)
            return 0;
        if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return Fail(L"ControlService(STOP)");
        return WaitFor(service.h, SERVICE_STOPPED) ? 0 : Fail(L"waiting for STOPPED");
    }
    if (verb == L"delete")
        return DeleteService(service.h) ? 0 : Fail(L"DeleteService");
    if (verb == L"disable")
        return ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                   ? 0
                   : Fail(L"ChangeServiceConfig");
    if (verb == L"query") {
        DWORD needed = 0;
        QueryServiceConfigW(service.h, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        SERVICE_STATUS_PROCESS process{};
        if (!QueryServiceConfigW(service.h, config, static_cast<DWORD>(buffer.size()), &needed) ||
            !QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                  sizeof process, &needed))
            return Fail(L"QueryServiceConfig");
        std::wprintf(L"state %lu\npid %lu\nstart %lu\ntype %lu\nerror %lu\naccount %ls\ncommand %ls\n",
                     process.dwCurrentState, process.dwProcessId, config->dwStartType, config->dwServiceType,
                     config->dwErrorControl, config->lpServiceStartName ? config->lpServiceStartName : L"",
                     config->lpBinaryPathName ? config->lpBinaryPathName : L"");
        return 0;
    }
    return 2;
}
