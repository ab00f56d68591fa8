// Senquill with its log switched on: the same program, but the log handle is opened before the
// entry runs, on "<program>.log" beside the program. Black-box tests install this build to see
// what the running service did.
#include "service_commands.h"
#include "service_log.h"

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    wchar_t szLog[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, szLog, MAX_PATH);
    if (n > 4 && n < MAX_PATH) {
        wcscpy(szLog + n - 4, L".log");
        g_hLogFile = CreateFileW(szLog, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_hLogFile == INVALID_HANDLE_VALUE)
            g_hLogFile = nullptr;
    }
    return SenquillMain(argc, argv);
}
