// Stands in for a Windows command prompt's %ERRORLEVEL%: runs the rest of its command line, waits for
// it and prints its full 32-bit exit code ("exit code 1603"), which a Unix shell sees only modulo 256.
#include <windows.h>

#include <cstdio>

int wmain() {
    // The command line after this program's own name (quoted or not) and the blanks behind it.
    wchar_t* rest = GetCommandLineW();
    if (*rest == L'"') {
        ++rest;
        while (*rest && *rest != L'"')
            ++rest;
        if (*rest)
            ++rest;
    } else {
        while (*rest && *rest != L' ' && *rest != L'\t')
            ++rest;
    }
    while (*rest == L' ' || *rest == L'\t')
        ++rest;
    if (!*rest) {
        std::fprintf(stderr, "usage: exit_code PROGRAM [ARGS...]\n");
        return 2;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, rest, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "exit_code: cannot start the command (error %lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!got) {
        std::fprintf(stderr, "exit_code: no exit code (error %lu)\n", GetLastError());
        return 2;
    }
    std::printf("exit code %lu\n", code);
    return 0;
}
