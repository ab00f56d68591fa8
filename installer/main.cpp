#include <windows.h>
#include "run_flow.h"

// Runs before every other constructor of the program, the stack protector's set-up among them: that
// opens the system's crypto provider, whose own imports would otherwise be looked for beside the
// program first. From here on, libraries loaded by name come from System32 alone. (Windows 7 without
// its loader update KB2533623 lacks the call; there it is left out.)
__attribute__((constructor(101))) static void LoadLibrariesFromSystem32Only() {
    using PFN_SetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    auto pSetDefault = reinterpret_cast<PFN_SetDefaultDllDirectories>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (pSetDefault != nullptr)
        pSetDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int wmain(int argc, wchar_t** argv) {
    return HalvorenMain(argc, argv);
}
