// Stands in for Halvoren.exe when a test checks how the setup package's custom actions judge its
// report: prints the file named by REPORT_STANDIN_FILE as it is and exits 1, as Halvoren does.
#include <windows.h>

#include <cstdio>

int wmain() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"REPORT_STANDIN_FILE", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 2;
    FILE* report = _wfopen(path, L"rb");
    if (!report)
        return 2;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, report)) > 0)
        std::fwrite(buffer, 1, got, stdout);
    std::fclose(report);
    return 1;
}
