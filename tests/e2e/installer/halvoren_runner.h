#pragma once
// Starts the built Halvoren.exe as a user would, in a folder of its own, and collects what it shows.
#include <windows.h>
#include <string>
#include <vector>
#include "test_support.h"

struct RUN_RESULT {
    DWORD dwExitCode = 0xFFFFFFFF;
    std::string csOutput; // standard output and error, as UTF-8 bytes
    DWORD dwMillis = 0;
};

// Runs a program with the given arguments (each quoted) and waits for it.
RUN_RESULT RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args);

// A copy of Halvoren.exe in a temporary folder, with a Driver folder beside it.
class Sandbox {
  public:
    Sandbox();
    const std::wstring& Folder() const { return m_dir.Path(); }
    std::wstring Exe() const { return m_dir / L"Halvoren.exe"; }
    std::wstring Driver() const { return m_dir / L"Driver"; }
    void WriteIni(const std::string& text) const;
    RUN_RESULT Run(const std::vector<std::wstring>& args) const { return RunProgram(Exe(), args); }

  private:
    testsupport::TempDir m_dir;
};

// The built program, as a Windows path.
std::wstring BuiltHalvoren();

// The output with every "Finished: <n> ms" made "Finished: N ms".
std::string MaskTimes(const std::string& text);
