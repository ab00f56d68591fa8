// Test devices for the demo: halvoren_devtool create HWID [HWID...] | list PATTERN | remove PATTERN
#include <windows.h>
#include <cstdio>
#include <string>
#include <vector>
#include "test_devices.h"

namespace {
// The first conversion call only sizes the buffer, and the second fills it. The bytes go straight
// to the standard output handle, so UTF-8 is what reaches that handle.
void Print(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                        nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}
} // namespace

int wmain(int argc, wchar_t** argv) {
    // Every command needs at least one argument after it. Fewer gives usage and exit code 2, the
    // same code as an unknown command.
    if (argc < 3) {
        Print(L"usage: halvoren_devtool create HWID [HWID...] | list PATTERN | remove PATTERN\n");
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"create") {
        // Every argument after the command becomes a hardware ID. argc >= 3 guarantees ids[0]
        // exists for the message below.
        std::vector<std::wstring> ids(argv + 2, argv + argc);
        // An empty instance ID means the device was not created, which gives exit code 1.
        const std::wstring id = testsupport::CreateRootDevice(L"HALVORENDEMO", ids);
        Print(id.empty() ? L"create failed\n" : L"created " + id + L" (" + ids[0] + L")\n");
        return id.empty() ? 1 : 0;
    }
    // list and remove share this one query of devices matching argv[2]. An unknown command also
    // runs it before being rejected.
    const std::vector<testsupport::DEVICE_ROW> rows = testsupport::ListRootDevices(argv[2]);
    if (command == L"list") {
        if (rows.empty())
            Print(L"  (no device)\n");
        for (const auto& r : rows)
            Print(L"  " + r.instanceId + L"  " + r.firstHardwareId + L"  driver: " +
                  (r.driverKey.empty() ? L"(none)" : r.driverKey) + L"\n");
        return 0;
    }
    // Each matching device is removed without checking the result. The exit code is 0 even when
    // nothing matched.
    if (command == L"remove") {
        for (const auto& r : rows)
            testsupport::RemoveDevice(r.instanceId);
        return 0;
    }
    Print(L"unknown command\n");
    return 2;
}
