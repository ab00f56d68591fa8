/*
 * Runs a built executable as a child process with its standard output and error joined in one
 * pipe, and collects everything it prints, its exit code and its elapsed time. BuiltHalvoren turns
 * the build's Unix path into a Z: drive path. Sandbox copies that executable into its temporary
 * folder and creates the Driver folder that WriteIni writes Install.ini into, and Sandbox::Run
 * hands the copy to RunProgram. MaskTimes replaces the millisecond count in "Finished:" lines so
 * outputs can be compared across runs.
 */
#include "halvoren_runner.h"
#include <regex>

// For example, "/tmp/b/Halvoren.exe" becomes "Z:\tmp\b\Halvoren.exe".
std::wstring BuiltHalvoren() {
    std::string unixPath = HALVOREN_EXE;
    std::wstring path = L"Z:";
    for (char c : unixPath)
        path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

std::string MaskTimes(const std::string& text) {
    static const std::regex finished("Finished: [0-9]+ ms");
    return std::regex_replace(text, finished, "Finished: N ms");
}

// If the pipe cannot be created or the process cannot start, the result keeps its defaults: exit
// code 0xFFFFFFFF and empty output.
RUN_RESULT RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args) {
    RUN_RESULT result;
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const std::wstring& a : args)
        cmd += L" \"" + a + L"\"";

    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
        return result;
    // The child inherits only the write end and the NUL input. The read end stays with this
    // process alone.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE hNul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hNul;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi = {};
    const DWORD dwStart = GetTickCount();
    std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
    cmdBuf.push_back(L'\0');
    const BOOL started =
        CreateProcessW(exe.c_str(), cmdBuf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent's copy of the write end is closed right after the start attempt, so only the
    // child and whatever inherits from it hold the pipe open.
    CloseHandle(hWrite);
    if (hNul != INVALID_HANDLE_VALUE)
        CloseHandle(hNul);
    if (!started) {
        CloseHandle(hRead);
        return result;
    }
    // Read until the program has ended and the pipe is empty. End of file alone is not waited for:
    // a background process that the system starts on the program's behalf may hold the pipe open.
    char buf[4096];
    // Available data is always read first. Between checks the loop waits up to 20 ms for the
    // process to end. After it ends, a final pass empties the pipe. After 120000 ms the loop gives
    // up, and the exit code read below is then STILL_ACTIVE.
    for (bool ended = false;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(hRead, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail > 0) {
            DWORD got = 0;
            if (!ReadFile(hRead, buf, sizeof(buf), &got, nullptr) || got == 0)
                break;
            result.csOutput.append(buf, got);
            continue;
        }
        if (ended)
            break;
        ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        if (!ended && GetTickCount() - dwStart > 120000)
            break;
    }
    // The time runs from just before CreateProcessW to the end of reading. Unsigned subtraction
    // keeps it right across a GetTickCount wraparound.
    result.dwMillis = GetTickCount() - dwStart;
    GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(hRead);
    return result;
}

Sandbox::Sandbox() {
    // FALSE lets the copy overwrite an existing Halvoren.exe in the folder.
    CopyFileW(BuiltHalvoren().c_str(), Exe().c_str(), FALSE);
    CreateDirectoryW(Driver().c_str(), nullptr);
}

void Sandbox::WriteIni(const std::string& text) const {
    // Install.ini goes into the Driver folder, not beside the executable, so the constructor must
    // already have created that folder.
    testsupport::WriteBytes(Driver() + L"\\Install.ini", text);
}
