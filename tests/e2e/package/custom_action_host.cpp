// Stands in for msiexec's custom-action server: loads a custom-action DLL and calls one entry point,
// as Windows Installer does for a custom action of type 1, with msi_session_double as the session.
//   custom_action_host DLL ENTRY   -> prints "return N" (N the action's return value) as its last line
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: custom_action_host DLL ENTRY\n");
        return 2;
    }
    // The standard search: msi.dll is then the session double beside this program.
    HMODULE module = LoadLibraryW(argv[1]);
    if (!module) {
        std::fwprintf(stderr, L"custom_action_host: cannot load %ls (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    char entry[256] = {};
    WideCharToMultiByte(CP_ACP, 0, argv[2], -1, entry, sizeof entry, nullptr, nullptr);
    using Action = UINT(__stdcall*)(unsigned long);
    auto action = reinterpret_cast<Action>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
    if (!action) {
        std::fwprintf(stderr, L"custom_action_host: no entry %ls\n", argv[2]);
        FreeLibrary(module);
        return 2;
    }
    const UINT result = action(1);
    std::printf("return %u\n", result);
    FreeLibrary(module);
    return 0;
}
