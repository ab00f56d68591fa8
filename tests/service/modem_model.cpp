/*
 * Models the platform calls the modem service makes (device enumeration, CD-ROM opens and
 * requests, sleeps and waits, process launches, name lookups and session queries) as static
 * functions that Install puts into g_Platform. All of them act on the one ModemModel reached
 * through g_pModem. The model keeps a device list whose plug-ins and unplugs queue device events
 * for the test to deliver, hands out fake handles from a fixed base and tracks which stay open,
 * and turns the service's sleeps and waits into recorded model time in which a pending mode switch
 * completes. A recursive mutex guards the state because service threads call in concurrently and
 * model steps re-enter locked methods. With keepHistory off, calls, requests and processes are not
 * stored, and freed handles and unplugged modem devices are reused or dropped, so long runs stay
 * bounded.
 */
#include "modem_model.h"

#include "cdrom_eject.h"
#include "device_monitor.h"
#include "service_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

// The one live model, set by the constructor; the Impl functions and HandleKind reach the model
// only through it, so only one ModemModel at a time is the installed one.
ModemModel* g_pModem = nullptr;

namespace {

// Model handles are this base plus an index into m_handleKinds; any value below it is treated as a
// real system handle and passed through.
constexpr uintptr_t kHandleBase = 0x5E000000;
constexpr GUID kCdromInterface = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kCdromClass = {0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Appended by InterfaceName to turn an instance ID into an interface path for the CD-ROM, network
// and vendor interface classes.
constexpr wchar_t kCdromInterfaceSuffix[] = L"#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr wchar_t kLanInterfaceSuffix[] = L"#{ad498944-762f-11d0-8dcb-00c04fc3358c}";
constexpr wchar_t kVendorInterfaceSuffix[] = L"#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}";

// A device list handed out by SetupDiGetClassDevsW: the indices of the devices it holds.
struct DeviceList {
    // Indices into m_devices, taken when the list was made; later plug-ins or unplugs do not
    // change what an existing list holds.
    std::vector<int> devices;
};

// Lower-case hex without prefix or padding, e.g. 27 gives "1b"; used to write request bytes and
// version words into recorded calls.
std::wstring Hex(uintptr_t value) {
    wchar_t sz[32];
    swprintf(sz, 32, L"%lx", static_cast<unsigned long>(value));
    return sz;
}

// The interface name the system would give a device's instance ID for an interface class.
std::wstring InterfaceName(const std::wstring& id, const wchar_t* pszSuffix) {
    std::wstring name = L"\\\\?\\";
    for (wchar_t c : id)
        name += (c == L'\\') ? L'#' : c;
    return name + pszSuffix;
}

} // namespace

// Returns the kind a model handle was created with, such as "cdrom" or "process", or an empty
// string for a real handle, when no model exists, or for an index past any handle given out. The
// kind stays readable after Close, which removes the handle only from m_openHandles.
std::wstring HandleKind(HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (g_pModem == nullptr || v < kHandleBase)
        return L"";
    // Recursive, like every lock on m_mutex, because model steps nest: Ioctl can call
    // SwitchToNetworkMode, which calls Unplug and PlugIn, each taking the lock again on the same
    // thread.
    std::lock_guard<std::recursive_mutex> lock(g_pModem->m_mutex);
    size_t i = v - kHandleBase;
    return i < g_pModem->m_handleKinds.size() ? g_pModem->m_handleKinds[i] : L"";
}

struct ModemModel::Impl {
    // Every Impl function is a plain static so it fits the platform pointer types; M()
    // dereferences g_pModem without a check, so these must only run while a model exists.
    static ModemModel& M() { return *g_pModem; }

    // Accepts exactly two request shapes: present devices with a CD-ROM interface, and present
    // USBSTOR CD-ROM class devices. The list returned is a heap DeviceList cast to HDEVINFO, freed
    // by DestroyList.
    static HDEVINFO WINAPI GetClassDevs(const GUID* pGuid, PCWSTR pszEnumerator, HWND hwnd, DWORD dwFlags) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        EXPECT_EQ(nullptr, hwnd);
        auto* pList = new DeviceList;
        if (*pGuid == kCdromInterface && pszEnumerator == nullptr &&
            dwFlags == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
            m.Record(L"SetupDiGetClassDevs(CD-ROM interfaces)");
            for (size_t i = 0; i < m.m_devices.size(); ++i) {
                if (m.m_devices[i].present && m.m_devices[i].cdromInterface)
                    pList->devices.push_back(static_cast<int>(i));
            }
        } else if (*pGuid == kCdromClass && pszEnumerator != nullptr &&
                   std::wstring(pszEnumerator) == L"USBSTOR" && dwFlags == DIGCF_PRESENT) {
            m.Record(L"SetupDiGetClassDevs(USBSTOR CD-ROMs)");
            for (size_t i = 0; i < m.m_devices.size(); ++i) {
                const Device& d = m.m_devices[i];
                if (d.present && d.cdromClass && d.id.rfind(L"USBSTOR\\", 0) == 0)
                    pList->devices.push_back(static_cast<int>(i));
            }
        } else {
            // Any other combination of GUID, enumerator or flags fails the test and returns the
            // invalid-handle value, as a failing real call would.
            ADD_FAILURE() << "unexpected device list request";
            delete pList;
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return reinterpret_cast<HDEVINFO>(pList);
    }

    // Walks the list by index; past the end it reports ERROR_NO_MORE_ITEMS, which ends the
    // caller's enumeration. Reserved carries the device's index so InterfaceDetail can find the
    // device again.
    static BOOL WINAPI EnumInterfaces(HDEVINFO hList, PSP_DEVINFO_DATA pDevice, const GUID* pGuid,
                                      DWORD dwIndex, PSP_DEVICE_INTERFACE_DATA pData) {
        EXPECT_EQ(nullptr, pDevice);
        EXPECT_TRUE(*pGuid == kCdromInterface);
        EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), pData->cbSize);
        auto* pList = reinterpret_cast<DeviceList*>(hList);
        if (dwIndex >= pList->devices.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        pData->InterfaceClassGuid = *pGuid;
        pData->Flags = SPINT_ACTIVE;
        pData->Reserved = static_cast<ULONG_PTR>(pList->devices[dwIndex]);
        return TRUE;
    }

    static BOOL WINAPI InterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA pData,
                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_W pDetail, DWORD cbDetail,
                                       PDWORD pcbRequired, PSP_DEVINFO_DATA pDevice) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        int i = static_cast<int>(pData->Reserved);
        std::wstring path = InterfaceName(m.m_devices[i].id, kCdromInterfaceSuffix);
        // Header up to DevicePath plus the path and its terminator in wide characters, e.g. a
        // 60-character path needs the offset plus 122 bytes.
        DWORD cbNeeded = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (path.size() + 1) * sizeof(wchar_t));
        // Required size and DevInst are filled in before the buffer check, so the usual sizing
        // call with a null buffer already yields both while returning ERROR_INSUFFICIENT_BUFFER.
        if (pcbRequired)
            *pcbRequired = cbNeeded;
        if (pDevice) {
            EXPECT_EQ(sizeof(SP_DEVINFO_DATA), pDevice->cbSize);
            // DevInst is the device index plus one, so 0 never names a device; DeviceId, Parent
            // and DeviceInstanceId subtract the one again.
            pDevice->DevInst = static_cast<DEVINST>(i + 1);
        }
        if (pDetail == nullptr || cbDetail < cbNeeded) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), pDetail->cbSize);
        wcscpy(pDetail->DevicePath, path.c_str());
        return TRUE;
    }

    // Same index walk as EnumInterfaces, for lists of class members rather than interfaces;
    // DevInst uses the plus-one form.
    static BOOL WINAPI EnumDeviceInfo(HDEVINFO hList, DWORD dwIndex, PSP_DEVINFO_DATA pDevice) {
        auto* pList = reinterpret_cast<DeviceList*>(hList);
        if (dwIndex >= pList->devices.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        EXPECT_EQ(sizeof(SP_DEVINFO_DATA), pDevice->cbSize);
        pDevice->DevInst = static_cast<DEVINST>(pList->devices[dwIndex] + 1);
        return TRUE;
    }

    static BOOL WINAPI DeviceInstanceId(HDEVINFO, PSP_DEVINFO_DATA pDevice, PWSTR pszId, DWORD cchId,
                                        PDWORD pcchRequired) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        // The required count includes the terminator, e.g. a 40-character ID needs 41 and fails
        // with ERROR_INSUFFICIENT_BUFFER when cchId is 40.
        const std::wstring& id = m.m_devices[pDevice->DevInst - 1].id;
        if (pcchRequired)
            *pcchRequired = static_cast<DWORD>(id.size() + 1);
        if (id.size() + 1 > cchId) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        wcscpy(pszId, id.c_str());
        return TRUE;
    }

    // Deletes the DeviceList that GetClassDevs allocated and records the call.
    static BOOL WINAPI DestroyList(HDEVINFO hList) {
        M().Record(L"SetupDiDestroyDeviceInfoList");
        delete reinterpret_cast<DeviceList*>(hList);
        return TRUE;
    }

    // Maps DevInst back to an index; 0 and values past the device count give CR_NO_SUCH_DEVNODE, a
    // short buffer gives CR_BUFFER_SMALL with nothing written.
    static CONFIGRET WINAPI DeviceId(DEVINST devInst, PWSTR pszId, ULONG cchId, ULONG) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        if (devInst == 0 || devInst > m.m_devices.size())
            return CR_NO_SUCH_DEVNODE;
        const std::wstring& id = m.m_devices[devInst - 1].id;
        if (id.size() + 1 > cchId)
            return CR_BUFFER_SMALL;
        wcscpy(pszId, id.c_str());
        return CR_SUCCESS;
    }

    static CONFIGRET WINAPI Parent(PDEVINST pParent, DEVINST devInst, ULONG) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        // A nonzero failParent is returned as the result code itself, before any lookup, so every
        // parent query fails the same way.
        if (m.failParent)
            return m.failParent;
        // A root device stores parent -1 and so has no parent; otherwise the parent's index is
        // returned in the plus-one DevInst form.
        if (devInst == 0 || devInst > m.m_devices.size() || m.m_devices[devInst - 1].parent < 0)
            return CR_NO_SUCH_DEVNODE;
        *pParent = static_cast<DEVINST>(m.m_devices[devInst - 1].parent + 1);
        return CR_SUCCESS;
    }

    // Only a present CD-ROM class device whose CdromDevicePath equals the requested path opens;
    // anything else fails with ERROR_FILE_NOT_FOUND. The argument checks pin down how the service
    // must open the drive.
    static HANDLE WINAPI CreateFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShare,
                                    LPSECURITY_ATTRIBUTES pSecurity, DWORD dwDisposition, DWORD dwFlags,
                                    HANDLE hTemplate) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(std::wstring(L"CreateFileW ") + pszPath);
        EXPECT_EQ(static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE), dwAccess);
        EXPECT_EQ(static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE), dwShare);
        EXPECT_EQ(nullptr, pSecurity);
        EXPECT_EQ(static_cast<DWORD>(OPEN_EXISTING), dwDisposition);
        EXPECT_EQ(0u, dwFlags);
        EXPECT_EQ(nullptr, hTemplate);
        for (const Device& d : m.m_devices) {
            if (d.present && d.cdromClass && CdromDevicePath(d.id.c_str()) == pszPath) {
                HANDLE h = m.NewHandle(L"cdrom");
                // Remembers whether the opened CD-ROM belongs to the modem, so Ioctl switches
                // modes only for requests on the modem's own drive.
                m.m_modemCdromHandle[h] = d.modem;
                return h;
            }
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // A request that stays in flight: its time passes only on the service's other waits.
    static void KeepInFlight(ModemModel& m) {
        {
            // With msRequestInFlight zero the request completes at once. Otherwise the flag and
            // counter are set and the done event reset under the lock, before any in-flight time
            // can be added.
            std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
            if (m.msRequestInFlight == 0)
                return;
            m.m_bRequestInFlight = true;
            m.m_msInFlight = 0;
            ::ResetEvent(m.m_hRequestDone);
        }
        // The lock is released before the real wait: StoppedEventWait on another thread needs it
        // to add time and set m_hRequestDone, so holding it would stall both until the 20-second
        // limit. hRequestInFlight tells a waiting test the request has started.
        if (m.hRequestInFlight != nullptr)
            ::SetEvent(m.hRequestInFlight);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m.m_hRequestDone, 20000))
            << "no time passed for the request in flight";
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.m_bRequestInFlight = false;
        m.msRequestInFlight = 0; // only the first request is slow
    }

    // Runs KeepInFlight before taking the lock, for the reason given there, then checks that the
    // handle is an open model CD-ROM handle and that the call is synchronous.
    static BOOL WINAPI Ioctl(HANDLE hDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut,
                             LPDWORD pcbReturned, LPOVERLAPPED pOverlapped) {
        ModemModel& m = M();
        KeepInFlight(m);
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        EXPECT_EQ(L"cdrom", HandleKind(hDevice));
        EXPECT_TRUE(m.m_openHandles.count(hDevice)) << "request on a closed handle";
        EXPECT_NE(nullptr, pcbReturned);
        EXPECT_EQ(nullptr, pOverlapped);
        // The input is copied whole into the Request; pIn == pOut records whether one buffer
        // served both directions.
        Request r{dwCode, cbIn, cbOut, pIn == pOut,
                  std::vector<BYTE>(static_cast<BYTE*>(pIn), static_cast<BYTE*>(pIn) + cbIn)};
        if (m.keepHistory)
            m.m_requests.push_back(r);
        BYTE m1 = cbIn > 30 ? r.bytes[30] : 0, m2 = cbIn > 31 ? r.bytes[31] : 0; // CDB bytes 2 and 3
        m.Record(L"DeviceIoControl " + Hex(m1) + L" " + Hex(m2));
        // ioctlFailures is a queue: each request takes its front entry, so entries 0 then 5 let
        // the first request through and fail the second with error 5; an empty queue means
        // success.
        DWORD dwFail = 0;
        if (!m.ioctlFailures.empty()) {
            dwFail = m.ioctlFailures.front();
            m.ioctlFailures.erase(m.ioctlFailures.begin());
        }
        if (dwFail) {
            SetLastError(dwFail);
            return FALSE;
        }
        // The device fills in its status and sense data, as a real one would.
        static_cast<BYTE*>(pOut)[2] = 0x02; // check condition, so the buffer differs from what was sent
        // Writes at offsets 2 and 80 assume the caller's output buffer holds at least 81 bytes.
        static_cast<BYTE*>(pOut)[80] = 0x70;
        *pcbReturned = 44;
        // Only the modem's own CD-ROM makes it switch; another maker's device ignores the markers.
        if (m1 == 0x1B && (m2 == 0xB1 || m2 == 0xC1) && m.m_mode == Mode::First &&
            m.m_modemCdromHandle[hDevice]) {
            // The switch is only marked pending here; PassTime completes it once msToSwitch of
            // model time has passed since this eject, or it happens at once when msToSwitch is
            // zero. A later plug-in or unplug clears the pending switch.
            m.m_switchPending = true;
            m.m_msSinceEject = 0;
            if (m.msToSwitch == 0)
                m.SwitchToNetworkMode();
        }
        return TRUE;
    }

    // Real handles, which have an empty kind, go to the system's CloseHandle; model handles are
    // checked off the open set.
    static BOOL WINAPI Close(HANDLE h) {
        std::wstring kind = HandleKind(h);
        if (kind.empty())
            return ::CloseHandle(h);
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"CloseHandle " + kind);
        EXPECT_EQ(1u, m.m_openHandles.erase(h)) << "closed twice or never opened";
        // Indices are reused only without history, so handles kept in recorded calls or process
        // records stay distinct in tests that inspect them.
        if (!m.keepHistory)
            m.m_freeHandles.push_back(reinterpret_cast<uintptr_t>(h) - kHandleBase);
        return TRUE;
    }

    // Does not sleep: the duration is recorded and handed to PassTime, so a 15000 ms pause costs
    // no real time but still advances a pending switch.
    static void WINAPI Sleep(DWORD dwMs) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"Sleep " + std::to_wstring(dwMs));
        PassTime(m, dwMs);
    }

    // The service's time passes: a slow modem switches, a chosen unplug happens.
    static void PassTime(ModemModel& m, DWORD dwMs) {
        // m_msSlept sums all model time, from Sleep and from timed-out stop-event waits alike, and
        // is what MsSlept reports.
        m.m_msSlept += dwMs;
        if (m.keepHistory)
            m.m_sleeps.push_back(dwMs);
        // unplugAtSleep fires once, on the first sleep or timed-out stop wait after it is set.
        if (m.unplugAtSleep) {
            m.unplugAtSleep = false;
            m.Unplug();
        }
        // Example: msToSwitch 3000 with sleeps of 1000 switches after the third; one sleep of 5000
        // switches at once. SwitchToNetworkMode queues the removal and the network arrival events.
        if (m.m_switchPending) {
            m.m_msSinceEject += dwMs;
            if (m.m_msSinceEject >= m.msToSwitch)
                m.SwitchToNetworkMode();
        }
    }

    // A wait on the service's stop event is one of its long waits: model time passes unless the
    // stop has come. The held one lasts until the stop comes, which the test's dispatcher delivers.
    static DWORD StopEventWait(HANDLE h, DWORD dwMs) {
        // Each call counts; the holdWait-th one blocks for real until the stop event is set, after
        // signaling hWaitHeld for the test. Counting happens under the lock, which is dropped
        // before the held wait so other threads can go on.
        ModemModel& m = M();
        bool bHold = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
            m.Record(L"WaitForSingleObject stop " + std::to_wstring(dwMs));
            bHold = ++m.m_stopEventWaits == m.holdWait;
        }
        if (bHold) {
            if (m.hWaitHeld != nullptr)
                ::SetEvent(m.hWaitHeld);
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(h, 20000)) << "the stop never reached the service";
        }
        // A set stop event returns at once without passing time; otherwise the full timeout counts
        // as model time and WAIT_TIMEOUT is returned, so the service's loop goes on without a real
        // delay.
        if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
            return WAIT_OBJECT_0;
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        PassTime(m, dwMs);
        return WAIT_TIMEOUT;
    }

    // The stop's progress waits for the service to report itself stopped: while a request is in
    // flight, model time passes on it (and may finish the request); otherwise it is a real wait.
    static DWORD StoppedEventWait(HANDLE h, DWORD dwMs) {
        // While a request is in flight, each wait adds its timeout to m_msInFlight, e.g.
        // msRequestInFlight 3000 with 1000 ms waits releases the request on the third; the stopped
        // event itself is only polled.
        ModemModel& m = M();
        {
            std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
            m.Record(L"WaitForSingleObject stopped " + std::to_wstring(dwMs));
            if (m.m_bRequestInFlight) {
                if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
                    return WAIT_OBJECT_0;
                m.m_msInFlight += dwMs;
                if (m.m_msInFlight >= m.msRequestInFlight)
                    ::SetEvent(m.m_hRequestDone);
                return WAIT_TIMEOUT;
            }
        }
        // No request in flight: the service really waits for its stopped event.
        return ::WaitForSingleObject(h, dwMs);
    }

    // Routes by handle: the two service events get their model waits, model handles such as
    // launched processes count as already signaled, and any other handle gets a real wait.
    static DWORD WINAPI Wait(HANDLE h, DWORD dwMs) {
        if (h != nullptr && h == g_hServiceStopEvent)
            return StopEventWait(h, dwMs);
        if (h != nullptr && h == g_hServiceStoppedEvent)
            return StoppedEventWait(h, dwMs);
        std::wstring kind = HandleKind(h);
        if (kind.empty())
            return ::WaitForSingleObject(h, dwMs);
        M().Record(L"WaitForSingleObject " + kind +
                   (dwMs == INFINITE ? L" INFINITE" : L" " + std::to_wstring(dwMs)));
        return WAIT_OBJECT_0;
    }

    // Nothing is ended; the call is recorded with the handle's kind and exit code and always
    // reports success.
    static BOOL WINAPI Terminate(HANDLE h, UINT uExit) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"TerminateProcess " + HandleKind(h) + L" " + std::to_wstring(uExit));
        if (m.keepHistory)
            m.m_terminated.push_back(h);
        return TRUE;
    }

    // Stores the filter's class GUID and returns a distinct nonzero value for each registration;
    // the value is not a model handle.
    static HDEVNOTIFY WINAPI RegisterNotification(HANDLE, LPVOID pFilter, DWORD) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.m_registeredClasses.push_back(
            static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(pFilter)->dbcc_classguid);
        m.Record(L"RegisterDeviceNotificationW");
        return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(0x4E00 + m.m_registeredClasses.size()));
    }

    // Both process starts: record the call and its arguments, then fail as told or hand out handles.
    static BOOL StartProcess(ModemModel& m, const wchar_t* pszCall, std::vector<UserProcess>& history,
                             DWORD dwFailure, DWORD dwFirstId, UserProcess stStart,
                             LPSECURITY_ATTRIBUTES pProcessSecurity, LPSECURITY_ATTRIBUTES pThreadSecurity,
                             BOOL bInherit, LPPROCESS_INFORMATION pInfo) {
        // Takes the start record by value and copies the desktop name from the STARTUPINFO into
        // the record's own field. On success two model handles are opened, so each launch adds a
        // process and a thread handle that stay open until closed.
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(pszCall + stStart.commandLine);
        if (stStart.startup.lpDesktop != nullptr)
            stStart.desktop = stStart.startup.lpDesktop;
        EXPECT_EQ(nullptr, pProcessSecurity);
        EXPECT_EQ(nullptr, pThreadSecurity);
        EXPECT_FALSE(bInherit);
        if (m.keepHistory)
            history.push_back(stStart);
        if (dwFailure) {
            SetLastError(dwFailure);
            return FALSE;
        }
        pInfo->hProcess = m.NewHandle(L"process");
        pInfo->hThread = m.NewHandle(L"thread");
        // Ids are fixed per kind of start: 100 and 101 for CreateProcessW, 200 and 201 for
        // CreateProcessAsUserW.
        pInfo->dwProcessId = dwFirstId;
        pInfo->dwThreadId = dwFirstId + 1;
        return TRUE;
    }

    // Recorded without a token; a null directory is stored as a flag rather than a string.
    static BOOL WINAPI CreateProcess(LPCWSTR pszApp, LPWSTR pszCommand,
                                     LPSECURITY_ATTRIBUTES pProcessSecurity,
                                     LPSECURITY_ATTRIBUTES pThreadSecurity, BOOL bInherit, DWORD dwFlags,
                                     LPVOID pEnvironment, LPCWSTR pszDirectory, LPSTARTUPINFOW pStartup,
                                     LPPROCESS_INFORMATION pInfo) {
        ModemModel& m = M();
        return StartProcess(m, L"CreateProcessW ", m.m_flushProcesses, m.failFlushProcess, 100,
                            {nullptr,
                             pszApp ? pszApp : L"",
                             pszCommand,
                             dwFlags,
                             pEnvironment,
                             pszDirectory == nullptr,
                             *pStartup,
                             {}},
                            pProcessSecurity, pThreadSecurity, bInherit, pInfo);
    }

    // Returns failWsaStartup as the error code, zero meaning success; pData is not filled in.
    static int WINAPI WsaStartup(WORD wVersion, LPWSADATA pData) {
        ModemModel& m = M();
        m.Record(L"WSAStartup " + Hex(wVersion));
        EXPECT_NE(nullptr, pData);
        return static_cast<int>(m.failWsaStartup);
    }

    static int WINAPI WsaCleanup() {
        M().Record(L"WSACleanup");
        return 0;
    }

    // m_lookups counts every call over the model's life, so lookupsBeforeResolve 2 makes the first
    // two lookups fail and the third resolve, if the modem is then in network mode.
    static hostent* WINAPI Lookup(const char* pszName) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"gethostbyname " + std::wstring(pszName, pszName + strlen(pszName)));
        ++m.m_lookups;
        // The answer lives in function statics, so each successful lookup overwrites the previous
        // hostent, and h_name points at the caller's string.
        static in_addr stAddress;
        static char* apAddresses[2];
        static hostent stHost;
        if (m.m_mode != Mode::Network || m.m_lookups <= m.lookupsBeforeResolve) {
            WSASetLastError(WSAHOST_NOT_FOUND);
            return nullptr;
        }
        stAddress.s_addr = inet_addr("192.168.8.1");
        apAddresses[0] = reinterpret_cast<char*>(&stAddress);
        apAddresses[1] = nullptr;
        stHost = {};
        stHost.h_name = const_cast<char*>(pszName);
        stHost.h_addrtype = m.resolveToIpv6 ? 23 : AF_INET;
        stHost.h_length = 4;
        stHost.h_addr_list = apAddresses;
        return &stHost;
    }

    // An explicit sessions list wins. Otherwise, unless emptySessionList is set, the list is
    // session 0 disconnected plus each nonzero logged-on session active, e.g. logged-on {0, 3}
    // gives (0, disconnected) and (3, active).
    static BOOL WINAPI EnumerateSessions(HANDLE hServer, DWORD dwReserved, DWORD dwVersion,
                                         PWTS_SESSION_INFOW* ppInfo, DWORD* pnCount) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"WTSEnumerateSessionsW");
        EXPECT_EQ(WTS_CURRENT_SERVER_HANDLE, hServer);
        EXPECT_EQ(0u, dwReserved);
        EXPECT_EQ(1u, dwVersion);
        if (m.failEnumerateSessions) {
            SetLastError(m.failEnumerateSessions);
            return FALSE;
        }
        std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> listed = m.sessions;
        if (listed.empty() && !m.emptySessionList) {
            listed.push_back({0, WTSDisconnected});
            for (DWORD id : m.loggedOnSessions) {
                if (id != 0)
                    listed.push_back({id, WTSActive});
            }
        }
        static wchar_t szName[] = L"Console";
        // An empty list returns success with a null array and a count of zero, and allocates
        // nothing.
        if (listed.empty()) {
            *ppInfo = nullptr;
            *pnCount = 0;
            return TRUE;
        }
        auto* pInfo = new WTS_SESSION_INFOW[listed.size()];
        for (size_t i = 0; i < listed.size(); ++i)
            pInfo[i] = {listed[i].first, szName, listed[i].second};
        // Each array handed out is tracked until FreeMemory, and OpenHandles counts it, so an
        // unfreed list shows up like an open handle.
        m.m_sessionLists.insert(pInfo);
        *ppInfo = pInfo;
        *pnCount = static_cast<DWORD>(listed.size());
        return TRUE;
    }

    // The erase count catches a pointer that is not an outstanding session list or that is freed
    // twice.
    static void WINAPI FreeMemory(PVOID pMemory) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"WTSFreeMemory");
        EXPECT_EQ(1u, m.m_sessionLists.erase(pMemory)) << "not a list the session listing gave";
        delete[] static_cast<WTS_SESSION_INFOW*>(pMemory);
    }

    static DWORD WINAPI ConsoleSession() {
        ModemModel& m = M();
        m.Record(L"WTSGetActiveConsoleSessionId");
        return m.consoleSession;
    }

    // Only sessions in loggedOnSessions yield a token; its kind names the session, e.g. "token3",
    // so later calls show which session's token they used.
    static BOOL WINAPI QueryUserToken(ULONG ulSession, PHANDLE phToken) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"WTSQueryUserToken " + std::to_wstring(ulSession));
        if (!m.loggedOnSessions.count(ulSession)) {
            SetLastError(ERROR_NO_TOKEN);
            return FALSE;
        }
        *phToken = m.NewHandle(L"token" + std::to_wstring(ulSession));
        return TRUE;
    }

    // The duplicate is a new model handle of kind "primary", counted open until closed like the
    // token.
    static BOOL WINAPI DuplicateToken(HANDLE hToken, DWORD dwAccess, LPSECURITY_ATTRIBUTES pSecurity,
                                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE phNew) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"DuplicateTokenEx " + HandleKind(hToken));
        EXPECT_EQ(static_cast<DWORD>(MAXIMUM_ALLOWED), dwAccess);
        EXPECT_EQ(nullptr, pSecurity);
        EXPECT_EQ(SecurityIdentification, level);
        EXPECT_EQ(TokenPrimary, type);
        if (m.failDuplicateToken) {
            SetLastError(m.failDuplicateToken);
            return FALSE;
        }
        *phNew = m.NewHandle(L"primary");
        return TRUE;
    }

    static BOOL WINAPI CreateEnvironment(LPVOID* ppEnvironment, HANDLE hToken, BOOL bInherit) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"CreateEnvironmentBlock " + HandleKind(hToken));
        EXPECT_FALSE(bInherit);
        if (m.failEnvironment) {
            SetLastError(m.failEnvironment);
            return FALSE;
        }
        // The block is static, not allocated, so DestroyEnvironment only records the pointer.
        static wchar_t szEnvironment[] = L"USERNAME=kolvar\0\0";
        *ppEnvironment = szEnvironment;
        return TRUE;
    }

    static BOOL WINAPI DestroyEnvironment(LPVOID pEnvironment) {
        ModemModel& m = M();
        std::lock_guard<std::recursive_mutex> lock(m.m_mutex);
        m.Record(L"DestroyEnvironmentBlock");
        if (m.keepHistory)
            m.m_destroyedEnvironments.push_back(pEnvironment);
        return TRUE;
    }

    // Same as CreateProcess but keeps the token in the record and uses the user-process failure
    // setting and history.
    static BOOL WINAPI CreateUserProcess(HANDLE hToken, LPCWSTR pszApp, LPWSTR pszCommand,
                                         LPSECURITY_ATTRIBUTES pProcessSecurity,
                                         LPSECURITY_ATTRIBUTES pThreadSecurity, BOOL bInherit, DWORD dwFlags,
                                         LPVOID pEnvironment, LPCWSTR pszDirectory, LPSTARTUPINFOW pStartup,
                                         LPPROCESS_INFORMATION pInfo) {
        ModemModel& m = M();
        return StartProcess(m, L"CreateProcessAsUserW ", m.m_userProcesses, m.failUserProcess, 200,
                            {hToken,
                             pszApp ? pszApp : L"",
                             pszCommand,
                             dwFlags,
                             pEnvironment,
                             pszDirectory == nullptr,
                             *pStartup,
                             {}},
                            pProcessSecurity, pThreadSecurity, bInherit, pInfo);
    }
};

// The request-done event is manual-reset and starts unset; KeepInFlight resets it before each slow
// request.
ModemModel::ModemModel() {
    m_hRequestDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_pModem = this;
}

// Clears the global only if it still points here, so a newer model stays installed.
ModemModel::~ModemModel() {
    if (g_pModem == this)
        g_pModem = nullptr;
    ::CloseHandle(m_hRequestDone);
}

// Points each g_Platform entry at its Impl counterpart; calls made through g_Platform afterwards
// reach this model and need g_pModem set.
void ModemModel::Install() {
    g_Platform.SetupDiGetClassDevsW = Impl::GetClassDevs;
    g_Platform.SetupDiEnumDeviceInterfaces = Impl::EnumInterfaces;
    g_Platform.SetupDiGetDeviceInterfaceDetailW = Impl::InterfaceDetail;
    g_Platform.SetupDiEnumDeviceInfo = Impl::EnumDeviceInfo;
    g_Platform.SetupDiGetDeviceInstanceIdW = Impl::DeviceInstanceId;
    g_Platform.SetupDiDestroyDeviceInfoList = Impl::DestroyList;
    g_Platform.CM_Get_Device_IDW = Impl::DeviceId;
    g_Platform.CM_Get_Parent = Impl::Parent;
    g_Platform.CreateFileW = Impl::CreateFile;
    g_Platform.DeviceIoControl = Impl::Ioctl;
    g_Platform.CloseHandle = Impl::Close;
    g_Platform.Sleep = Impl::Sleep;
    g_Platform.WaitForSingleObject = Impl::Wait;
    g_Platform.TerminateProcess = Impl::Terminate;
    g_Platform.RegisterDeviceNotificationW = Impl::RegisterNotification;
    g_Platform.CreateProcessW = Impl::CreateProcess;
    g_Platform.WSAStartup = Impl::WsaStartup;
    g_Platform.WSACleanup = Impl::WsaCleanup;
    g_Platform.gethostbyname = Impl::Lookup;
    g_Platform.WTSEnumerateSessionsW = Impl::EnumerateSessions;
    g_Platform.WTSFreeMemory = Impl::FreeMemory;
    g_Platform.WTSGetActiveConsoleSessionId = Impl::ConsoleSession;
    g_Platform.WTSQueryUserToken = Impl::QueryUserToken;
    g_Platform.DuplicateTokenEx = Impl::DuplicateToken;
    g_Platform.CreateEnvironmentBlock = Impl::CreateEnvironment;
    g_Platform.DestroyEnvironmentBlock = Impl::DestroyEnvironment;
    g_Platform.CreateProcessAsUserW = Impl::CreateUserProcess;
}

// Without history nothing is stored, which keeps memory flat across long runs.
void ModemModel::Record(const std::wstring& call) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (keepHistory)
        m_calls.push_back(call);
}

// Reuses the most recently freed index first; e.g. with kinds for indices 0 to 4 and index 2
// freed, the next handle is base+2 with its new kind, and the one after that base+5.
HANDLE ModemModel::NewHandle(const std::wstring& kind) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_freeHandles.empty()) {
        size_t i = m_freeHandles.back();
        m_freeHandles.pop_back();
        m_handleKinds[i] = kind;
        HANDLE h = reinterpret_cast<HANDLE>(kHandleBase + i);
        m_openHandles.insert(h);
        return h;
    }
    HANDLE h = reinterpret_cast<HANDLE>(kHandleBase + m_handleKinds.size());
    m_handleKinds.push_back(kind);
    m_openHandles.insert(h);
    return h;
}

// Appends without its own lock; callers hold m_mutex. Returns the new index, which children use as
// their parent.
int ModemModel::AddDevice(const Device& device) {
    m_devices.push_back(device);
    return static_cast<int>(m_devices.size() - 1);
}

// Each plug-in bumps the serial, so every plug-in's instance IDs and interface names differ from
// earlier ones. Mode First builds a composite root with two interface children and a CD-ROM under
// the storage child; Network builds a root with a network child and a second child.
void ModemModel::PlugIn(Mode mode) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_mode = mode;
    m_switchPending = false;
    std::wstring serial = std::to_wstring(++m_serial);
    if (mode == Mode::First) {
        int composite =
            AddDevice({L"USB\\VID_3A9C&PID_B710\\KOLVAR0000" + serial, -1, false, false, true, true, mode});
        int storage = AddDevice({L"USB\\VID_3A9C&PID_B710&MI_00\\7&2C1A&0&000" + serial, composite, false,
                                 false, true, true, mode});
        AddDevice({L"USB\\VID_3A9C&PID_B710&MI_02\\7&2C1A&0&002" + serial, composite, false, false, true,
                   true, mode});
        int cdrom = AddDevice({L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_CD-ROM&REV_1.00\\8&3D2B&0&000" + serial,
                               storage, true, true, true, true, mode});
        // The system names interfaces in its own letter case; the service upper-cases them.
        std::wstring cdromName = InterfaceName(
            L"USBSTOR\\CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00\\8&3d2b&0&000" + serial, kCdromInterfaceSuffix);
        m_events.push_back({DBT_DEVICEARRIVAL, InterfaceName(m_devices[2].id, kVendorInterfaceSuffix)});
        m_events.push_back({DBT_DEVICEARRIVAL, cdromName});
        (void)cdrom;
    } else if (mode == Mode::Network) {
        int composite =
            AddDevice({L"USB\\VID_3A9C&PID_B712\\KOLVAR0000" + serial, -1, false, false, true, true, mode});
        int lan = AddDevice({L"USB\\VID_3A9C&PID_B712&MI_00\\6&1A2B3C&0&000" + serial, composite, false,
                             false, true, true, mode});
        AddDevice({L"USB\\VID_3A9C&PID_B712&MI_02\\6&1A2B3C&0&002" + serial, composite, false, false, true,
                   true, mode});
        // The network interface's arrival name is lower-case, unlike its instance ID.
        m_events.push_back(
            {DBT_DEVICEARRIVAL,
             InterfaceName(L"usb\\vid_3a9c&pid_b712&mi_00\\6&1a2b3c&0&000" + serial, kLanInterfaceSuffix)});
        m_events.push_back({DBT_DEVICEARRIVAL, InterfaceName(m_devices[lan + 1].id, kVendorInterfaceSuffix)});
    }
}

// Only modem devices go absent; removal events are queued for the CD-ROM interface and the network
// child, not for the other modem devices.
void ModemModel::Unplug() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (Device& d : m_devices) {
        if (d.modem && d.present) {
            d.present = false;
            if (d.cdromInterface)
                m_events.push_back({DBT_DEVICEREMOVECOMPLETE, InterfaceName(d.id, kCdromInterfaceSuffix)});
            else if (d.id.find(L"PID_B712&MI_00") != std::wstring::npos)
                m_events.push_back({DBT_DEVICEREMOVECOMPLETE, InterfaceName(d.id, kLanInterfaceSuffix)});
        }
    }
    m_mode = Mode::Absent;
    m_switchPending = false;
    // The modem's devices are the last ones added; without history they are forgotten.
    while (!keepHistory && !m_devices.empty() && m_devices.back().modem && !m_devices.back().present)
        m_devices.pop_back();
}

// Unplug queues its removal events before PlugIn queues the network arrivals, so the test delivers
// removal before arrival.
void ModemModel::SwitchToNetworkMode() {
    Unplug();
    PlugIn(Mode::Network);
}

ModemModel::Mode ModemModel::CurrentMode() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_mode;
}

// A virtual CD-ROM chain of another maker (root, storage child, CD-ROM), marked not modem, so
// Unplug leaves it present.
void ModemModel::AddForeignVirtualCdrom() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int hub = AddDevice({L"USB\\VID_6D21&PID_0A66\\0019E06B", -1, false, false, true, false, Mode::Absent});
    int storage = AddDevice(
        {L"USB\\VID_6D21&PID_0A66&MI_00\\7&AA&0&0000", hub, false, false, true, false, Mode::Absent});
    AddDevice({L"USBSTOR\\CDROM&VEN_VIRTUAL&PROD_DVD-ROM&REV_2.00\\9&1F&0&000000", storage, true, true, true,
               false, Mode::Absent});
}

// A single root CD-ROM; when it is the modem's, the model also enters mode First.
void ModemModel::AddCdrom(const std::wstring& id, bool modem) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    AddDevice({id, -1, true, true, true, modem, modem ? Mode::First : Mode::Absent});
    if (modem)
        m_mode = Mode::First;
}

// Swapping hands each queued event out once and leaves the queue empty.
std::vector<ModemModel::Event> ModemModel::TakeEvents() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<Event> events;
    events.swap(m_events);
    return events;
}

// Each accessor copies under the lock, so the test can read while service threads are still
// calling in.
std::vector<std::wstring> ModemModel::Calls() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_calls;
}
std::vector<ModemModel::Request> ModemModel::Requests() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_requests;
}
std::vector<DWORD> ModemModel::Sleeps() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sleeps;
}
unsigned long long ModemModel::MsSlept() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_msSlept;
}
int ModemModel::Lookups() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_lookups;
}
// Open model handles plus unfreed session lists, which the long run expects to be exactly the last
// launch's two.
int ModemModel::OpenHandles() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return static_cast<int>(m_openHandles.size() + m_sessionLists.size());
}
std::vector<ModemModel::UserProcess> ModemModel::UserProcesses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_userProcesses;
}
std::vector<ModemModel::UserProcess> ModemModel::FlushProcesses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_flushProcesses;
}
std::vector<HANDLE> ModemModel::Terminated() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_terminated;
}
std::vector<LPVOID> ModemModel::DestroyedEnvironments() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_destroyedEnvironments;
}
std::vector<GUID> ModemModel::RegisteredClasses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_registeredClasses;
}
