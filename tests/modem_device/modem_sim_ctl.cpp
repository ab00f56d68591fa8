// Control tool of the simulated modem (64-bit, since it installs a 64-bit driver):
//   modem_sim_ctl install FOLDER [no-network-inf]
//                                   driver and child INFs from FOLDER, root device, wait for the bus;
//                                   no-network-inf leaves the network interface's INF out, so that
//                                   its driver must come from a package in the driver store
//   modem_sim_ctl remove            unplug, remove every device, the service and the INFs
//   modem_sim_ctl forget            remove the entries of children that have left
//   modem_sim_ctl plug modem|foreign|both    (both: the other maker's CD-ROM is listed first)
//   modem_sim_ctl unplug | switching on|off|during | records | clear
//                                   (during: the modem leaves in the middle of the eject request)
// Exit code 0 on success, 1 on failure, 2 on a wrong command line.
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "modem_sim_control.h"

namespace {

// The class GUID is given both to the empty list and to the root device created in it, so the two
// always agree.
constexpr GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The instance ID buffer size in characters; RemoveDevices passes one less, so the zeroed last
// character is never written and the ID stays terminated.
constexpr DWORD kDeviceIdChars = 200;
// Matched against the Maker string of each stored INF: UninstallInfs removes only INFs whose
// [Strings] Maker equals this text.
constexpr wchar_t kProvider[] = L"Modem Simulator Test";
// This must equal the second entry of kChildInfs, since Install skips that entry by comparing the
// strings.
constexpr wchar_t kNetworkInf[] = L"modem_sim_net.inf";
constexpr wchar_t kChildInfs[][32] = {L"modem_sim_cdrom.inf", L"modem_sim_net.inf"};

// Flushing after every message makes each line appear at once when the output goes to a pipe or a
// file, even if the tool then stops.
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// Keeps each ASCII character and turns every other UTF-16 unit into '?', for example L"é1" becomes
// "?1", so IDs and file names can be printed with %s.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// Opens the control device afresh with no sharing and closes it before returning, so no handle
// outlives a call. It returns false both when the device is absent and when the request fails, and
// the byte count is discarded.
bool Control(DWORD code, const void* in, DWORD inBytes, void* out = nullptr, DWORD outBytes = 0) {
    HANDLE h = CreateFileW(MODEM_SIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inBytes, out, outBytes, &returned, nullptr);
    CloseHandle(h);
    return ok != FALSE;
}

// Polls with IOCTL_MODEM_SIM_READ every 50 ms and tries once more when waited reaches ms, so 20000
// gives up to 401 attempts over about 20 s and 0 gives exactly one.
bool WaitForControl(DWORD ms) {
    for (DWORD waited = 0;; waited += 50) {
        MODEM_SIM_STATE state;
        if (Control(IOCTL_MODEM_SIM_READ, nullptr, 0, &state, sizeof(state)))
            return true;
        if (waited >= ms)
            return false;
        Sleep(50);
    }
}

// Every device under the enumerator whose instance ID or hardware ID satisfies the test, removed
// through the class installer. A list is read afresh after each removal, since removing shifts it.
template <typename Test> int RemoveDevices(const wchar_t* enumerator, Test test) {
    // Counts successful removals across all passes.
    int removed = 0;
    // Each pass takes a fresh list; passes repeat until a whole pass removes nothing.
    for (bool again = true; again;) {
        again = false;
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
        if (set == INVALID_HANDLE_VALUE)
            break;
        SP_DEVINFO_DATA dev = {};
        dev.cbSize = sizeof(dev);
        // Stops the current pass right after a removal, because the indices of the old list are no
        // longer valid.
        for (DWORD i = 0; !again && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
            wchar_t id[kDeviceIdChars] = {};
            wchar_t hardware[512] = {};
            // The length is in characters. On failure the buffer stays empty and the empty ID is
            // still given to the test.
            SetupDiGetDeviceInstanceIdW(set, &dev, id, kDeviceIdChars - 1, nullptr);
            // The length is in bytes and leaves the last two characters zero. Only the first
            // hardware ID of the list reaches the test, since std::wstring stops at the first
            // zero.
            SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE*>(hardware),
                                              sizeof(hardware) - 2 * sizeof(wchar_t), nullptr);
            if (test(std::wstring(id), std::wstring(hardware))) {
                // A failed removal leaves again false, so a device that cannot be removed is
                // reported once per pass and never makes the loop spin.
                if (SetupDiCallClassInstaller(DIF_REMOVE, set, &dev)) {
                    Say("removed %s\n", Narrow(id).c_str());
                    ++removed;
                    again = true;
                } else {
                    Say("cannot remove %s: error %lu\n", Narrow(id).c_str(), GetLastError());
                }
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    return removed;
}

// Compares the whole instance ID, without regard to case, with the three IDs built from the
// header's device and instance IDs. Only those exact entries count as children.
bool IsChildId(const std::wstring& id) {
    const std::wstring children[] = {
        std::wstring(MODEM_SIM_CDROM_DEVICE_ID) + L"\\" + MODEM_SIM_MODEM_CDROM_INSTANCE,
        std::wstring(MODEM_SIM_CDROM_DEVICE_ID) + L"\\" + MODEM_SIM_FOREIGN_CDROM_INSTANCE,
        std::wstring(MODEM_SIM_NETWORK_DEVICE_ID) + L"\\" + MODEM_SIM_NETWORK_INSTANCE,
    };
    for (const std::wstring& child : children)
        if (_wcsicmp(child.c_str(), id.c_str()) == 0)
            return true;
    return false;
}

// The CD-ROM children are listed under USBSTOR and the network child under USB; both passes use
// the same instance ID test.
void RemoveChildren() {
    auto child = [](const std::wstring& id, const std::wstring&) { return IsChildId(id); };
    RemoveDevices(L"USBSTOR", child);
    RemoveDevices(L"USB", child);
}

int Forget() {
    RemoveChildren();
    return 0;
}

// Stores the child INFs first, then creates and registers the root device, installs the bus driver
// on it and waits for the control device. Any failure returns 1 and does not undo the earlier
// steps.
int Install(const std::wstring& folder, bool bNetworkInf) {
    for (const wchar_t* inf : kChildInfs) {
        // With bNetworkInf false, only modem_sim_net.inf is skipped.
        if (!bNetworkInf && wcscmp(inf, kNetworkInf) == 0)
            continue;
        std::wstring path = folder + L"\\" + inf;
        wchar_t stored[MAX_PATH] = {};
        // Copies the INF into the driver store from its path. A failure ends the install before
        // any device is created.
        if (!SetupCopyOEMInfW(path.c_str(), nullptr, SPOST_PATH, 0, stored, MAX_PATH, nullptr, nullptr)) {
            Say("cannot store %s: error %lu\n", Narrow(path).c_str(), GetLastError());
            return 1;
        }
    }

    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return 1;
    SP_DEVINFO_DATA dev = {};
    dev.cbSize = sizeof(dev);
    // The hardware ID is a multi-string: the explicit L"\0" and the literal's own terminator give
    // the closing double zero, and sizeof counts both.
    const wchar_t hardware[] = MODEM_SIM_ROOT_HARDWARE_ID L"\0";
    // The && chain stops at the first step that fails, so the error read next belongs to that
    // step. It is read before SetupDiDestroyDeviceInfoList can overwrite it.
    bool created =
        SetupDiCreateDeviceInfoW(set, L"MODEMSIMBUS", &kSystemClass, nullptr, nullptr, DICD_GENERATE_ID,
                                 &dev) &&
        SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID,
                                          reinterpret_cast<const BYTE*>(hardware), sizeof(hardware)) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev);
    DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    if (!created) {
        Say("cannot create the root device: error %lu\n", error);
        return 1;
    }

    std::wstring inf = folder + L"\\modem_sim_bus.inf";
    BOOL reboot = FALSE;
    // Forces the bus INF onto the devices with the root hardware ID. The reboot answer is not
    // checked.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, MODEM_SIM_ROOT_HARDWARE_ID, inf.c_str(),
                                            INSTALLFLAG_FORCE, &reboot)) {
        Say("cannot install the bus driver: error %lu\n", GetLastError());
        return 1;
    }
    // Success waits for the driver to start and create \\.\ModemSim, up to 20 s.
    if (!WaitForControl(20000)) {
        Say("the bus driver was installed but its control device did not appear\n");
        return 1;
    }
    Say("installed\n");
    return 0;
}

// Our INF files in the driver store, found by their provider.
void UninstallInfs() {
    // All names are collected first and uninstalled only after FindClose, so no file is deleted
    // from the folder while it is being searched.
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring pattern = std::wstring(windows) + L"\\inf\\*.inf";
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::wstring> ours;
    do {
        std::wstring path = std::wstring(windows) + L"\\inf\\" + found.cFileName;
        wchar_t provider[128] = {};
        GetPrivateProfileStringW(L"Version", L"Provider", L"", provider, 128, path.c_str());
        wchar_t strings[128] = {};
        GetPrivateProfileStringW(L"Strings", L"Maker", L"", strings, 128, path.c_str());
        // An INF is ours only when its [Version] Provider is literally %Maker% and that string
        // resolves to kProvider.
        if (wcscmp(strings, kProvider) == 0 && wcscmp(provider, L"%Maker%") == 0)
            ours.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const std::wstring& name : ours) {
        // SUOI_FORCEDELETE uninstalls the INF even while devices still use it.
        bool ok = SetupUninstallOEMInfW(name.c_str(), SUOI_FORCEDELETE, nullptr) != FALSE;
        Say("%s %s\n", ok ? "uninstalled" : "cannot uninstall", Narrow(name).c_str());
    }
}

void DeleteService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr)
        return;
    SC_HANDLE service = OpenServiceW(manager, MODEM_SIM_SERVICE, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        SERVICE_STATUS status = {};
        // A failed stop is ignored and deletion is still tried.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        // The :: prefix calls the Windows function and not this function, which has the same name.
        if (::DeleteService(service))
            Say("deleted the service %s\n", Narrow(MODEM_SIM_SERVICE).c_str());
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

// Unplugs first, then removes the child entries, the root device, the service and the INFs. Each
// failure is only printed, and the exit code is always 0.
int Remove() {
    Control(IOCTL_MODEM_SIM_UNPLUG, nullptr, 0);
    RemoveChildren();
    // Root devices are matched by their first hardware ID only.
    RemoveDevices(L"ROOT", [](const std::wstring&, const std::wstring& hardware) {
        return _wcsicmp(hardware.c_str(), MODEM_SIM_ROOT_HARDWARE_ID) == 0;
    });
    DeleteService();
    UninstallInfs();
    return 0;
}

int Records() {
    // The state is about 9.8 KB (32 records of 304 bytes), so it is kept static and off the stack.
    static MODEM_SIM_STATE state;
    if (!Control(IOCTL_MODEM_SIM_READ, nullptr, 0, &state, sizeof(state))) {
        Say("no simulated modem\n");
        return 1;
    }
    Say("present 0x%lx started 0x%lx switching %lu switches %lu requests %lu\n", state.present, state.started,
        state.switching, state.switches, state.total);
    // Shows only the records held; total can exceed count once the oldest records have been
    // dropped.
    for (ULONG i = 0; i < state.count; ++i) {
        const MODEM_SIM_RECORD& r = state.records[i];
        // The status is cast so that an NTSTATUS prints as eight hex digits.
        Say("%lu: child %lu, %s caller, ioctl 0x%lx, in %lu out %lu, status 0x%08lx, returned %lu%s\n   ", i,
            r.target, r.caller32 ? "32-bit" : "64-bit", r.ioctl, r.inLength, r.outLength,
            static_cast<unsigned long>(r.status), r.returned, r.switched ? ", switched" : "");
        // Prints at most 128 input bytes, 32 to a line, even when inLength is larger.
        for (ULONG b = 0; b < r.inLength && b < MODEM_SIM_RECORD_BYTES; ++b)
            Say("%02X%s", r.in[b], (b + 1) % 32 == 0 ? "\n   " : " ");
        Say("\n");
    }
    return 0;
}

int Usage() {
    Say("usage: modem_sim_ctl install FOLDER [no-network-inf] | remove | forget | plug modem|foreign|both |\n"
        "       unplug | switching on|off|during | records | clear\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2)
        return Usage();
    std::wstring command = argv[1];
    std::wstring arg = argc > 2 ? argv[2] : L"";
    // install needs a folder and allows at most one extra word. argc < 4 means no-network-inf was
    // not given, so the network INF is stored.
    if (command == L"install" && !arg.empty() && argc <= 4) {
        if (argc == 4 && std::wstring(argv[3]) != L"no-network-inf")
            return Usage();
        return Install(arg, argc < 4);
    }
    if (command == L"remove")
        return Remove();
    if (command == L"forget")
        return Forget();
    if (command == L"plug") {
        // Maps the argument to child bits: modem gives 2, foreign gives 1 and both gives 3.
        // Anything else gives 0, which shows the usage.
        ULONG bits = arg == L"modem"     ? MODEM_SIM_CHILD_BIT(MODEM_SIM_MODEM_CDROM)
                     : arg == L"foreign" ? MODEM_SIM_CHILD_BIT(MODEM_SIM_FOREIGN_CDROM)
                     : arg == L"both"    ? MODEM_SIM_CHILD_BIT(MODEM_SIM_MODEM_CDROM) |
                                            MODEM_SIM_CHILD_BIT(MODEM_SIM_FOREIGN_CDROM)
                                      : 0;
        if (bits == 0)
            return Usage();
        return Control(IOCTL_MODEM_SIM_PLUG, &bits, sizeof(bits)) ? 0 : 1;
    }
    if (command == L"unplug")
        return Control(IOCTL_MODEM_SIM_UNPLUG, nullptr, 0) ? 0 : 1;
    if (command == L"switching" && (arg == L"on" || arg == L"off" || arg == L"during")) {
        // The argument was checked above, so the last branch is reached only by "during".
        ULONG mode = arg == L"on"    ? MODEM_SIM_SWITCH_AFTER_ANSWER
                     : arg == L"off" ? MODEM_SIM_SWITCH_NEVER
                                     : MODEM_SIM_SWITCH_DURING_REQUEST;
        return Control(IOCTL_MODEM_SIM_SET_SWITCHING, &mode, sizeof(mode)) ? 0 : 1;
    }
    if (command == L"records")
        return Records();
    if (command == L"clear")
        return Control(IOCTL_MODEM_SIM_CLEAR, nullptr, 0) ? 0 : 1;
    return Usage();
}
