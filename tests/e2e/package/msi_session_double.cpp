// Stands in for msi.dll's session calls when custom_action_host runs one of the package's custom
// actions outside msiexec (loaded instead of Wine's msi.dll, WINEDLLOVERRIDES=msi=n): properties come
// from the environment (MSIPROP_<name>), and what the action tells the installer is printed on standard
// output, one line each: "log: TEXT", "property NAME=VALUE", "mode REBOOTATEND".
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>

namespace {
std::map<unsigned long, std::map<unsigned, std::wstring>> g_records;
unsigned long g_nextRecord = 100;

void PrintLine(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    std::printf("%s\n", bytes.c_str());
    std::fflush(stdout);
}
} // namespace

extern "C" {
__declspec(dllexport) unsigned long __stdcall MsiCreateRecord(unsigned fields) {
    (void)fields;
    g_records[++g_nextRecord] = {};
    return g_nextRecord;
}

__declspec(dllexport) unsigned __stdcall MsiCloseHandle(unsigned long handle) {
    g_records.erase(handle);
    return ERROR_SUCCESS;
}

__declspec(dllexport) unsigned __stdcall MsiRecordSetStringW(unsigned long record, unsigned field,
                                                             const wchar_t* value) {
    g_records[record][field] = value ? value : L"";
    return ERROR_SUCCESS;
}

// Only the template the actions use, "[1]", is expanded; anything else is printed as it is.
__declspec(dllexport) int __stdcall MsiProcessMessage(unsigned long install, int type, unsigned long record) {
    (void)install;
    (void)type;
    auto& fields = g_records[record];
    PrintLine(L"log: " + (fields[0] == L"[1]" ? fields[1] : fields[0]));
    return IDOK;
}

__declspec(dllexport) unsigned __stdcall MsiGetPropertyW(unsigned long install, const wchar_t* name,
                                                         wchar_t* value, unsigned long* chars) {
    (void)install;
    wchar_t buffer[32768] = {};
    const std::wstring variable = std::wstring(L"MSIPROP_") + name;
    const DWORD n = GetEnvironmentVariableW(variable.c_str(), buffer, 32768);
    const std::wstring text(buffer, n < 32768 ? n : 0);
    if (!chars)
        return ERROR_INVALID_PARAMETER;
    if (!value || *chars <= text.size()) {
        *chars = static_cast<unsigned long>(text.size());
        return value ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    wcscpy(value, text.c_str());
    *chars = static_cast<unsigned long>(text.size());
    return ERROR_SUCCESS;
}

__declspec(dllexport) unsigned __stdcall MsiSetPropertyW(unsigned long install, const wchar_t* name,
                                                         const wchar_t* value) {
    (void)install;
    PrintLine(std::wstring(L"property ") + name + L"=" + (value ? value : L""));
    return ERROR_SUCCESS;
}

// MSIRUNMODE_REBOOTATEND is 6.
__declspec(dllexport) unsigned __stdcall MsiSetMode(unsigned long install, int mode, int state) {
    (void)install;
    if (mode == 6 && state)
        PrintLine(L"mode REBOOTATEND");
    return ERROR_SUCCESS;
}
}
