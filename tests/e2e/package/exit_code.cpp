// Stands in for a Windows command prompt's %ERRORLEVEL%: runs the rest of its command line, waits for
// it and prints its full 32-bit exit code ("exit code 1603"), which a Unix shell sees only modulo 256.
#include <windows.h>

#include <cstdio>

namespace {
// This program's own command line after its name (quoted or not) and the blanks behind it.
wchar_t* CommandAfterOwnName() {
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
    return rest;
}
} // namespace

int wmain() {
    // A command line that no argument list carries as it is (quotes inside quotes) comes whole in
    // EXIT_CODE_COMMAND.
    static wchar_t given[32768];
    const DWORD n = GetEnvironmentVariableW(L"EXIT_CODE_COMMAND", given, 32768);
    wchar_t* rest = n > 0 && n < 32768 ? given : CommandAfterOwnName();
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
