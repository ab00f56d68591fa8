// The setup package's own custom actions (SetupActions.dll, in the package's Binary table). They run
// the installed programs with a time-out, copy each line they print and their exit code into the
// msiexec log, and turn what the programs report into the installer's outcome: a failed check fails
// the install, a driver package that could not be removed is a logged warning naming it, and a
// removal that needs a restart makes msiexec answer 3010 (never a restart of its own).
// Deferred actions take their values from CustomActionData, fields separated by '|' (a character no
// Windows path can hold), set by a property action before the install script is written.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kServiceName[] = L"Senquill";
// Halvoren's result code for a package that is not in the driver store (nothing to remove).
constexpr long kNotInStore = static_cast<long>(0xE0000302);
constexpr DWORD kProgramTimeoutMs = 10 * 60 * 1000;
constexpr DWORD kServiceTimeoutMs = 60 * 1000;
constexpr DWORD kTimedOut = 0xFFFFFFFF;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    explicit ServiceHandle(SC_HANDLE value) : h(value) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (h)
            CloseServiceHandle(h);
    }
};

struct Record {
    MSIHANDLE h;
    explicit Record(UINT fields) : h(MsiCreateRecord(fields)) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() {
        if (h)
            MsiCloseHandle(h);
    }
};

// One line in the msiexec log. The text goes in field 1 behind the template "[1]", so that brackets
// in a program's output are not read as installer properties.
void Log(MSIHANDLE hInstall, const std::wstring& text) {
    Record record(1);
    MsiRecordSetStringW(record.h, 0, L"[1]");
    MsiRecordSetStringW(record.h, 1, text.c_str());
    MsiProcessMessage(hInstall, INSTALLMESSAGE_INFO, record.h);
}

std::wstring Property(MSIHANDLE hInstall, const wchar_t* name) {
    DWORD n = 0;
    wchar_t empty[1] = {};
    if (MsiGetPropertyW(hInstall, name, empty, &n) != ERROR_MORE_DATA)
        return {};
    std::wstring value(n + 1, L'\0');
    n = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(hInstall, name, value.data(), &n) != ERROR_SUCCESS)
        return {};
    value.resize(n);
    return value;
}

std::vector<std::wstring> Fields(MSIHANDLE hInstall) {
    const std::wstring data = Property(hInstall, L"CustomActionData");
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = data.find(L'|', start);
        fields.push_back(data.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
        if (bar == std::wstring::npos)
            return fields;
        start = bar + 1;
    }
}

std::wstring FromUtf8(const std::string& bytes) {
    if (bytes.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

DWORD WINAPI ReadAll(void* context) {
    auto* pipe = static_cast<std::pair<HANDLE, std::string*>*>(context);
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe->first, buffer, sizeof buffer, &n, nullptr) && n > 0)
        pipe->second->append(buffer, n);
    return 0;
}

struct ProgramResult {
    bool started = false;
    DWORD exitCode = 0;
    std::vector<std::wstring> lines;
};

// Runs "PROGRAM" ARGS with its output on a pipe, at most timeoutMs (then it is ended), and logs every
// line it printed and how it ended.
ProgramResult Run(MSIHANDLE hInstall, const std::wstring& program, const std::wstring& args,
                  DWORD timeoutMs = kProgramTimeoutMs) {
    ProgramResult result;
    const std::wstring name = program.substr(program.find_last_of(L'\\') + 1) + L" " + args;
    std::wstring command = L"\"" + program + L"\" " + args;

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        Log(hInstall,
            L"ERROR: " + name + L": no pipe for its output (error " + std::to_wstring(GetLastError()) + L")");
        return result;
    }
    Handle read(readEnd), write(writeEnd);
    SetHandleInformation(read.h, HANDLE_FLAG_INHERIT, 0);
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.h;
    startup.hStdOutput = write.h;
    startup.hStdError = write.h;
    PROCESS_INFORMATION process{};
    Log(hInstall, L"Running " + command);
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        Log(hInstall,
            L"ERROR: " + name + L" could not be started (error " + std::to_wstring(GetLastError()) + L")");
        return result;
    }
    result.started = true;
    Handle processHandle(process.hProcess), thread(process.hThread);
    CloseHandle(write.h); // the child holds the only writing end now: its end is the pipe's end
    write.h = nullptr;

    std::string output;
    std::pair<HANDLE, std::string*> pipe{read.h, &output};
    Handle reader(CreateThread(nullptr, 0, ReadAll, &pipe, 0, nullptr));
    if (WaitForSingleObject(processHandle.h, timeoutMs) == WAIT_TIMEOUT) {
        TerminateProcess(processHandle.h, kTimedOut);
        WaitForSingleObject(processHandle.h, 10000);
        Log(hInstall, L"ERROR: " + name + L" did not end within " + std::to_wstring(timeoutMs / 1000) +
                          L" s and was ended");
    }
    GetExitCodeProcess(processHandle.h, &result.exitCode);
    // A process it started may still hold the pipe: its output is read for a little longer, no more.
    if (reader.h && WaitForSingleObject(reader.h, 5000) == WAIT_TIMEOUT)
        CancelSynchronousIo(reader.h), WaitForSingleObject(reader.h, 5000);

    const std::wstring text = FromUtf8(output);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == L'\r' || line.back() == L' '))
            line.pop_back();
        if (!line.empty()) {
            Log(hInstall, name + L": " + line);
            result.lines.push_back(line);
        }
        start = end + 1;
    }
    Log(hInstall, name + L": exit code " + std::to_wstring(result.exitCode));
    return result;
}

// What Halvoren's /Uninstall reported: each package that stayed in the store is a warning naming it,
// and a restart it needs is handed to the installer, which then answers 3010 (ERROR_SUCCESS_REBOOT_REQUIRED).
void JudgeRemoval(MSIHANDLE hInstall, const ProgramResult& run) {
    bool restart = false;
    for (const std::wstring& line : run.lines) {
        long code = 0;
        const size_t at = line.find(L"iResult=");
        const size_t inf = line.find(L"csINF='");
        if (line.rfind(L"UninstallDriverInf,", 0) == 0 && at != std::wstring::npos &&
            inf != std::wstring::npos && swscanf(line.c_str() + at, L"iResult=%ld", &code) == 1 &&
            code != 0 && code != kNotInStore) {
            const size_t end = line.find(L'\'', inf + 7);
            Log(hInstall, L"WARNING: the driver package " + line.substr(inf + 7, end - inf - 7) +
                              L" was not removed from the driver store (result " + std::to_wstring(code) +
                              L")");
        }
        if (line.find(L"needs a restart to finish") != std::wstring::npos ||
            line.find(L"A restart of Windows is needed") != std::wstring::npos)
            restart = true;
    }
    if (restart) {
        Log(hInstall,
            L"A restart of Windows is needed to finish the removal; it is left to the administrator.");
        MsiSetMode(hInstall, MSIRUNMODE_REBOOTATEND, TRUE);
    }
}

bool SameContent(const std::wstring& a, const std::wstring& b) {
    Handle fa(CreateFileW(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    Handle fb(CreateFileW(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (fa.h == INVALID_HANDLE_VALUE || fb.h == INVALID_HANDLE_VALUE)
        return false;
    char ba[4096], bb[4096];
    for (;;) {
        DWORD na = 0, nb = 0;
        if (!ReadFile(fa.h, ba, sizeof ba, &na, nullptr) || !ReadFile(fb.h, bb, sizeof bb, &nb, nullptr) ||
            na != nb)
            return false;
        if (na == 0)
            return true;
        if (std::memcmp(ba, bb, na) != 0)
            return false;
    }
}

std::vector<std::wstring> InfFiles(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + L"\\*.inf").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

// Takes the published copies of INF (a file the package once laid out) out of the driver store. They
// are found by content, read-only (asking the setup API to copy the package in to learn its name would
// check its signature again): Windows publishes as oemN.inf, Wine's setup API under the INF's own name.
// A package that cannot be removed stays, and the log says so.
void UnpublishInf(MSIHANDLE hInstall, const std::wstring& inf) {
    wchar_t windows[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return;
    const std::wstring store = std::wstring(windows) + L"\\INF";
    std::vector<std::wstring> candidates;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((store + L"\\oem*.inf").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do
            candidates.push_back(found.cFileName);
        while (FindNextFileW(find, &found));
        FindClose(find);
    }
    candidates.push_back(inf.substr(inf.find_last_of(L'\\') + 1));
    for (const std::wstring& name : candidates) {
        if (!SameContent(inf, store + L"\\" + name))
            continue;
        // Forced, as Halvoren's /Uninstall does: a package retired here has been replaced by this
        // version's, which /Install bound to the devices before; at removal the devices are gone.
        if (SetupUninstallOEMInfW(name.c_str(), SUOI_FORCEDELETE, nullptr))
            Log(hInstall, L"Removed the driver package " + inf + L" (" + name + L") from the driver store");
        else
            Log(hInstall, L"WARNING: the driver package " + inf + L" (" + name +
                              L") could not be removed from the driver store (error " +
                              std::to_wstring(GetLastError()) + L")");
    }
}

// The record of the packages this product has put into the driver store: a folder per installed build
// (its ProductCode) under Published\ in the install folder, which no user can write, holding copies of
// that build's INF files. It is written before /Install runs, so that a rollback, a later version and
// the removal can take those packages out again by content, even when the INF file itself has changed,
// gone, or (in an installer that removes the files before running rollback actions) Halvoren.exe with it.
std::vector<std::wstring> RecordFolders(const std::wstring& root) {
    std::vector<std::wstring> folders;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return folders;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && found.cFileName[0] != L'.')
            folders.push_back(root + L"\\" + found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return folders;
}

bool SameAsAnyIn(const std::wstring& inf, const std::vector<std::wstring>& folders) {
    for (const std::wstring& folder : folders)
        for (const std::wstring& name : InfFiles(folder))
            if (SameContent(inf, folder + L"\\" + name))
                return true;
    return false;
}

// Takes the recorded packages of FOLDER out of the driver store, except those whose content one of
// KEEP's folders also holds, and forgets FOLDER.
void RetireFolder(MSIHANDLE hInstall, const std::wstring& folder, const std::vector<std::wstring>& keep) {
    for (const std::wstring& name : InfFiles(folder)) {
        const std::wstring inf = folder + L"\\" + name;
        if (!SameAsAnyIn(inf, keep))
            UnpublishInf(hInstall, inf);
        DeleteFileW(inf.c_str());
    }
    RemoveDirectoryW(folder.c_str());
}

void RecordPublished(MSIHANDLE hInstall, const std::wstring& root, const std::wstring& own,
                     const std::wstring& driverFolder) {
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW(own.c_str(), nullptr);
    for (const std::wstring& name : InfFiles(driverFolder)) {
        if (!CopyFileW((driverFolder + L"\\" + name).c_str(), (own + L"\\" + name).c_str(), FALSE))
            Log(hInstall, L"WARNING: " + name + L" not recorded (error " + std::to_wstring(GetLastError()) +
                              L"): a later version cannot take it out of the driver store");
    }
}

void RemoveService(MSIHANDLE hInstall) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ServiceHandle service(manager.h ? OpenServiceW(manager.h, kServiceName, SERVICE_ALL_ACCESS) : nullptr);
    if (!service.h)
        return;
    SERVICE_STATUS status{};
    ControlService(service.h, SERVICE_CONTROL_STOP, &status);
    Log(hInstall, DeleteService(service.h) ? L"The service Senquill was removed again"
                                           : L"ERROR: the service Senquill could not be removed");
}

} // namespace

// Deferred, install and repair: this build's INF files recorded, Halvoren.exe /Install, then /Status
// judges it. FIELDS: Halvoren.exe, "first" on a first install (nothing of ours was there before) or
// "keep", the driver folder, the record folder, this build's ProductCode. On a first install a failed
// check takes the packages out right here: installers differ in when (and whether) a rollback action
// still finds Halvoren.exe. Anything that was there before stays.
extern "C" UINT __stdcall InstallDrivers(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    if (f.size() < 5)
        return ERROR_INSTALL_FAILURE;
    RecordPublished(hInstall, f[3], f[3] + L"\\" + f[4], f[2]);
    Run(hInstall, f[0], L"/Install");
    const ProgramResult status = Run(hInstall, f[0], L"/Status");
    if (status.started && status.exitCode == 0)
        return ERROR_SUCCESS;
    Log(hInstall, L"ERROR: Halvoren.exe /Status found the installation incomplete (exit code " +
                      std::to_wstring(status.exitCode) + L"); the install fails");
    if (f[1] == L"first")
        JudgeRemoval(hInstall, Run(hInstall, f[0], L"/Uninstall"));
    return ERROR_INSTALL_FAILURE;
}

// Rollback of InstallDrivers, FIELDS as there. A first install takes out everything it put in (with
// Halvoren.exe /Uninstall while it is still there, which also removes the devices, then by the record)
// and its record; a repair or upgrade only the packages that no earlier build recorded.
extern "C" UINT __stdcall InstallDriversRollback(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    if (f.size() < 5)
        return ERROR_SUCCESS;
    const std::wstring own = f[3] + L"\\" + f[4];
    std::vector<std::wstring> others;
    for (const std::wstring& folder : RecordFolders(f[3]))
        if (CompareStringOrdinal(folder.c_str(), -1, own.c_str(), -1, TRUE) != CSTR_EQUAL)
            others.push_back(folder);
    if (f[1] == L"first" && GetFileAttributesW(f[0].c_str()) != INVALID_FILE_ATTRIBUTES)
        JudgeRemoval(hInstall, Run(hInstall, f[0], L"/Uninstall"));
    RetireFolder(hInstall, own, others);
    RemoveDirectoryW(f[3].c_str());
    // The install folder too, when nothing else is left in it.
    RemoveDirectoryW(f[3].substr(0, f[3].find_last_of(L'\\')).c_str());
    return ERROR_SUCCESS;
}

// Deferred, product removal (never an upgrade's removal of the old version): Halvoren.exe /Uninstall,
// judged line by line, then every package any build recorded, then Halvoren.exe /RemoveCertificate
// (the test certificate out of ROOT and TrustedPublisher). FIELDS: Halvoren.exe, the record folder.
// A removal never fails for a package or a certificate that stays: each is logged as a warning.
extern "C" UINT __stdcall RemoveDrivers(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    if (f.size() < 2)
        return ERROR_SUCCESS;
    JudgeRemoval(hInstall, Run(hInstall, f[0], L"/Uninstall"));
    const ProgramResult certificate = Run(hInstall, f[0], L"/RemoveCertificate");
    if (!certificate.started || certificate.exitCode != 0)
        Log(hInstall, L"WARNING: the test certificate may still be in ROOT or TrustedPublisher "
                      L"(Halvoren.exe /RemoveCertificate exit code " +
                          std::to_wstring(certificate.exitCode) + L"; its lines above say which)");
    for (const std::wstring& folder : RecordFolders(f[1]))
        RetireFolder(hInstall, folder, {});
    RemoveDirectoryW(f[1].c_str());
    return ERROR_SUCCESS;
}

// Deferred, the last step of an install or repair that succeeded: packages that an earlier build
// recorded and this one changed or dropped leave the driver store (this build's are published and bound
// by now), and only this build's record stays. FIELDS: the record folder, this build's ProductCode.
extern "C" UINT __stdcall RetireDrivers(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    if (f.size() < 2)
        return ERROR_SUCCESS;
    const std::wstring own = f[0] + L"\\" + f[1];
    for (const std::wstring& folder : RecordFolders(f[0]))
        if (CompareStringOrdinal(folder.c_str(), -1, own.c_str(), -1, TRUE) != CSTR_EQUAL)
            RetireFolder(hInstall, folder, {own});
    return ERROR_SUCCESS;
}

// Deferred, after StartServices: the service must report RUNNING within 60 s, or the install fails.
// FIELDS: Halvoren.exe, "first" or "keep" (see InstallDrivers: on a first install the service and the
// packages go again right here).
extern "C" UINT __stdcall WaitForService(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    DWORD state = 0;
    {
        ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ServiceHandle service(manager.h ? OpenServiceW(manager.h, kServiceName, SERVICE_QUERY_STATUS)
                                        : nullptr);
        for (DWORD waited = 0; service.h && waited <= kServiceTimeoutMs; waited += 250) {
            SERVICE_STATUS status{};
            if (!QueryServiceStatus(service.h, &status))
                break;
            state = status.dwCurrentState;
            if (state == SERVICE_RUNNING) {
                Log(hInstall, L"The service Senquill is RUNNING");
                return ERROR_SUCCESS;
            }
            Sleep(250);
        }
    }
    Log(hInstall, L"ERROR: the service Senquill did not reach RUNNING within 60 s (last state " +
                      std::to_wstring(state) + L"); the install fails");
    if (f.size() >= 2 && f[1] == L"first") {
        RemoveService(hInstall);
        JudgeRemoval(hInstall, Run(hInstall, f[0], L"/Uninstall"));
    }
    return ERROR_INSTALL_FAILURE;
}

// Deferred, after InstallServices: the registration made exactly as "Senquill.exe -install" makes it,
// whatever the installer wrote (Wine's leaves the path unquoted, so that "C:\Program.exe" could be
// started instead): own process and interactive, automatic start, normal error control, LocalSystem,
// the quoted path with -enable, display name and description. FIELDS: Senquill.exe, "1" when the
// administrator had disabled the service before an upgrade (it stays disabled).
extern "C" UINT __stdcall ConfigureService(MSIHANDLE hInstall) {
    const std::vector<std::wstring> f = Fields(hInstall);
    if (f.empty())
        return ERROR_INSTALL_FAILURE;
    const std::wstring command = L"\"" + f[0] + L"\" -enable";
    const DWORD start = f.size() > 1 && f[1] == L"1" ? SERVICE_DISABLED : SERVICE_AUTO_START;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(manager.h ? OpenServiceW(manager.h, kServiceName, SERVICE_CHANGE_CONFIG) : nullptr);
    wchar_t description[] = L"Provides the RIL services for 2G, 3G and 4G.";
    SERVICE_DESCRIPTIONW text{description};
    if (!service.h ||
        !ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, start,
                              SERVICE_ERROR_NORMAL, command.c_str(), L"", nullptr, L"", L"LocalSystem",
                              nullptr, kServiceName) ||
        !ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &text)) {
        Log(hInstall, L"ERROR: the service Senquill could not be configured (error " +
                          std::to_wstring(GetLastError()) + L"); the install fails");
        return ERROR_INSTALL_FAILURE;
    }
    Log(hInstall, L"The service Senquill is registered as " + command +
                      (start == SERVICE_DISABLED ? L", disabled as the administrator had set it"
                                                 : L", automatic start"));
    return ERROR_SUCCESS;
}

// Immediate, before the install script is written: what the machine's service of our name is.
// SENQUILLREGISTERED=1 when one is registered, SENQUILLDISABLED=1 when its start type is disabled,
// SENQUILLIMAGEPATH its command line, and SENQUILLFOREIGN=1 when that command line is not this
// package's Senquill.exe (then the package refuses to install, see SenquillForeign).
extern "C" UINT __stdcall ReadServiceState(MSIHANDLE hInstall) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ServiceHandle service(manager.h ? OpenServiceW(manager.h, kServiceName, SERVICE_QUERY_CONFIG) : nullptr);
    if (!service.h)
        return ERROR_SUCCESS;
    DWORD needed = 0;
    QueryServiceConfigW(service.h, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.h, config, static_cast<DWORD>(buffer.size()), &needed))
        return ERROR_SUCCESS;
    const std::wstring path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    const std::wstring ours = L"\"" + Property(hInstall, L"INSTALLFOLDER") + L"Senquill.exe\" -enable";
    MsiSetPropertyW(hInstall, L"SENQUILLREGISTERED", L"1");
    MsiSetPropertyW(hInstall, L"SENQUILLIMAGEPATH", path.c_str());
    if (config->dwStartType == SERVICE_DISABLED)
        MsiSetPropertyW(hInstall, L"SENQUILLDISABLED", L"1");
    if (CompareStringOrdinal(path.c_str(), -1, ours.c_str(), -1, TRUE) != CSTR_EQUAL)
        MsiSetPropertyW(hInstall, L"SENQUILLFOREIGN", L"1");
    Log(hInstall, L"The service Senquill is registered as " + path +
                      (config->dwStartType == SERVICE_DISABLED ? L" (disabled)" : L""));
    return ERROR_SUCCESS;
}
