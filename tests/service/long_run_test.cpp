// A long life of the service: ten thousand device events through the real runtime (control
// handler, detection, callback, worker threads), with the simulated modem and its waits recorded
// rather than slept, must leave the process's handles and private memory where they were.
#include "modem_service_test.h"
#include "on_wine.h"

#include "device_monitor.h"
#include "genie_launch.h"
#include "modem_model.h"
#include "service_commands.h"
#include "service_runtime.h"

#include <psapi.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Usage {
    DWORD dwHandles = 0;
    SIZE_T cbPrivate = 0;
};

// The process's entries in the system's handle table (SystemHandleInformation, as Windows and Wine
// both provide it).
DWORD CountHandlesInSystemTable() {
    struct Entry {
        ULONG ulProcessId;
        BYTE bObjectType, bFlags;
        USHORT usHandle;
        PVOID pObject;
        ACCESS_MASK access;
    };
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto pfnQuery = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (pfnQuery == nullptr)
        return 0;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<BYTE> buffer(1 << 16);
    LONG status;
    ULONG cbNeeded = 0;
    while ((status = pfnQuery(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                              &cbNeeded)) == kInfoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return 0;
    ULONG nEntries = *reinterpret_cast<ULONG*>(buffer.data());
    const auto* pEntries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    DWORD n = 0;
    for (ULONG i = 0; i < nEntries; ++i)
        n += pEntries[i].ulProcessId == GetCurrentProcessId();
    return n;
}

Usage Measure() {
    Usage usage;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &usage.dwHandles));
    if (WineDiffers("GetProcessHandleCount answers 0; the system's handle table is counted instead")) {
        EXPECT_EQ(0u, usage.dwHandles) << "Wine's GetProcessHandleCount now counts";
        usage.dwHandles = CountHandlesInSystemTable();
    }
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters))) {
        // Both are the process's commit charge.
        usage.cbPrivate = counters.PrivateUsage;
        if (WineDiffers("GetProcessMemoryInfo fills in PagefileUsage but leaves PrivateUsage 0")) {
            EXPECT_EQ(0u, counters.PrivateUsage) << "Wine's GetProcessMemoryInfo now fills in PrivateUsage";
            usage.cbPrivate = counters.PagefileUsage;
        }
    }
    return usage;
}

// Other makers' devices that come and go: none of them is the modem.
const wchar_t* const kOtherDevices[] = {
    L"\\\\?\\HID#VID_5F3A&PID_0C11#7&1f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
    L"\\\\?\\USBSTOR#Disk&Ven_Kingston&Prod_DataTraveler&Rev_PMAP#0019E06B&0#"
    L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
    L"\\\\?\\USB#VID_7B0C&PID_0153#000001#{ad498944-762f-11d0-8dcb-00c04fc3358c}",
    L"\\\\?\\USBSTOR#CdRom&Ven_VIRTUAL&Prod_DVD-ROM&Rev_2.00#9&1F&0&000000#"
    L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
};

class LongRunTest : public ModemServiceTest {
  protected:
    void SetUp() override {
        ModemServiceTest::SetUp();
        m_pModem->keepHistory = false;
        m_pModem->AddForeignVirtualCdrom();
    }

    void Deliver(DWORD dwEventType, const std::wstring& csName) {
        std::vector<BYTE> record = MakeInterfaceEvent(csName);
        ServiceCtrlHandlerEx(SERVICE_CONTROL_DEVICEEVENT, dwEventType, record.data(), nullptr);
        ++m_nEvents;
    }

    void DeliverModemEvents() { m_nEvents += DeliverEvents(); }

    // One round: the modem is plugged in (eject, network arrival, launch), other devices come and
    // go, the machine resumes and the modem's network interface comes back, the modem is pulled out.
    void Round() {
        m_pModem->PlugIn(ModemModel::Mode::First);
        DeliverModemEvents();
        for (const wchar_t* pszName : kOtherDevices) {
            Deliver(DBT_DEVICEARRIVAL, pszName);
            Deliver(DBT_DEVICEREMOVECOMPLETE, pszName);
        }
        ServiceCtrlHandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr, nullptr);
        m_pModem->Unplug();
        m_pModem->PlugIn(ModemModel::Mode::Network);
        DeliverModemEvents();
        m_pModem->Unplug();
        DeliverModemEvents();
    }

    int m_nEvents = 0;
};

TEST_F(LongRunTest, TenThousandDeviceEventsLeaveHandlesAndPrivateMemoryWhereTheyWere) {
    StartService();
    // Warm-up: the first rounds fill caches that stay (thread start-up, the heap's free lists,
    // Wine's per-thread data); what matters is what later rounds add.
    while (m_nEvents < 1000)
        Round();
    ASSERT_EQ(ModemModel::Mode::Absent, m_pModem->CurrentMode());
    unsigned long long msSleptBefore = m_pModem->MsSlept();
    int nLookupsBefore = m_pModem->Lookups();
    Usage before = Measure();
    ASSERT_NE(0u, before.dwHandles) << "no handle count to compare";
    ASSERT_NE(0u, before.cbPrivate) << "no private bytes to compare";

    m_nEvents = 0;
    int nRounds = 0;
    while (m_nEvents < 10000) {
        Round();
        ++nRounds;
    }
    Usage after = Measure();

    // Each round ejected (its 15 s pause) and launched once (a lookup and the 5 s pause), without
    // sleeping for any of it.
    EXPECT_EQ(nRounds * 20000ull, m_pModem->MsSlept() - msSleptBefore);
    EXPECT_EQ(nRounds, m_pModem->Lookups() - nLookupsBefore);

    EXPECT_EQ(2, m_pModem->OpenHandles()) << "only the last launch's process and thread stay open";
    EXPECT_EQ(L"process", HandleKind(g_GenieProcessInfo.hProcess)) << "the last round launched";

    printf("%d device events in %d rounds; %llu ms of waits recorded, not slept\n", m_nEvents, nRounds,
           m_pModem->MsSlept() - msSleptBefore);
    printf("handles: %lu before, %lu after; private bytes: %lu before, %lu after\n",
           static_cast<unsigned long>(before.dwHandles), static_cast<unsigned long>(after.dwHandles),
           static_cast<unsigned long>(before.cbPrivate), static_cast<unsigned long>(after.cbPrivate));

    // Every round queues and runs two device actions and opens and closes the CD-ROM twice: one
    // handle kept per round would add hundreds. Two allow for handles the system opens for itself.
    EXPECT_LE(after.dwHandles, before.dwHandles + 2);
    // Private memory is committed in pages and the heap keeps freed blocks for reuse, so a few
    // pages may come or go; 64 KiB is one step of heap growth. Keeping as little as 56 bytes per
    // device action (about 1,200 of them) or 7 bytes per event would go beyond it.
    EXPECT_LE(after.cbPrivate, before.cbPrivate + 64 * 1024);
}

} // namespace
