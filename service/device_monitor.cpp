/*
 * Registers the service for arrival notifications on seven device-interface classes and turns each
 * arrival into at most one action for the monitor's callback. DetectDevice reads the interface
 * name from the broadcast record within its stated size. It derives the upper-cased instance ID
 * and its hardware part through the ifname helpers, and picks an eject or a browser launch from
 * that part. An eject is passed on only when FindModemCdromInterface finds a present CD-ROM
 * interface whose device, parent or grandparent carries the first mode's VID/PID.
 * RegisterNotifications needs g_pDeviceMonitor set first; DetectDevice reads its callback and
 * owner at each event.
 */
#include "device_monitor.h"
#include "interface_name.h"
#include "modem_identity.h"
#include "platform.h"
#include "service_log.h"
#include "service_runtime.h"

#include <cstddef>

// RegisterNotifications writes through this without a null check; DetectDevice treats null as
// having no callback.
DeviceMonitor* g_pDeviceMonitor = nullptr;

const GUID kNotificationClasses[kNotificationCount] = {
    // Vendor-defined interface class of the modem
    {0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}},
    // GUID_DEVINTERFACE_CDROM
    {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    // GUID_DEVINTERFACE_COMPORT
    {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}},
    // GUID_DEVINTERFACE_DISK
    {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}},
    // GUID_DEVINTERFACE_MODEM
    {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}},
    // GUID_NDIS_LAN_CLASS
    {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}},
    // GUID_DEVCLASS_NET, registered as an interface class
    {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
};

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text on Windows");

// Refers into the table, so reordering kNotificationClasses changes which class the CD-ROM scan
// enumerates.
const GUID& kCdromInterfaceClass = kNotificationClasses[1]; // GUID_DEVINTERFACE_CDROM
constexpr ULONG kDeviceIdChars = 200;                       // the platform's longest device instance ID
constexpr size_t kInterfaceDetailBytes = 1024;

// Reinterprets char16_t text as wchar_t, which is valid only because the static_assert above
// holds.
const wchar_t* W(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
std::wstring ToWide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

// Reads a device's instance ID; false when the configuration manager cannot give it.
bool ReadDeviceId(DEVINST devInst, wchar_t (&szId)[kDeviceIdChars + 1]) {
    // Starts empty so that a failed call leaves an empty ID rather than leftover text.
    szId[0] = L'\0';
    // Only kDeviceIdChars slots are offered to the call; the extra slot is forced to zero next, so
    // the ID is terminated even when it fills the offered space.
    if (g_Platform.CM_Get_Device_IDW(devInst, szId, kDeviceIdChars, 0) != CR_SUCCESS)
        return false;
    szId[kDeviceIdChars] = L'\0';
    return true;
}

bool IsFirstModeId(const wchar_t* pszId) {
    // Case-sensitive substring search for the first mode's VID/PID in the instance ID.
    return wcsstr(pszId, W(modem::kFirstModeVidPid)) != nullptr;
}

// Device, parent, grandparent: the CD-ROM, its mass-storage interface, the composite device. With
// bLog each ID read is logged, indented by its level.
bool BelongsToModem(DEVINST devInst, bool bLog) {
    wchar_t szId[kDeviceIdChars + 1] = {};
    if (ReadDeviceId(devInst, szId)) {
        if (bLog)
            CMWriteLog(L"%s\r\n", szId);
        if (IsFirstModeId(szId))
            return true;
    }
    DEVINST parent = 0;
    // A failed read of the device itself still goes on to its parent, but a missing or unreadable
    // parent ends the test with false.
    if (g_Platform.CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS || !ReadDeviceId(parent, szId))
        return false;
    if (bLog)
        CMWriteLog(L"    %s\r\n", szId);
    if (IsFirstModeId(szId))
        return true;
    DEVINST grandparent = 0;
    if (g_Platform.CM_Get_Parent(&grandparent, parent, 0) != CR_SUCCESS || !ReadDeviceId(grandparent, szId))
        return false;
    if (bLog)
        CMWriteLog(L"        %s\r\n", szId);
    return IsFirstModeId(szId);
}

} // namespace

bool DeviceBelongsToModem(DEVINST devInst) {
    return BelongsToModem(devInst, false);
}

std::u16string InterfaceNameOf(LPVOID lpEventData, bool* pbTerminated) {
    bool bTerminated = false;
    std::u16string csName;
    if (lpEventData != nullptr) {
        const auto* pHeader = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lpEventData);
        constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
        // Counts only whole characters that dbcc_size places after the name field: a size 20 bytes
        // past the offset allows 10 characters, and a size at or below the offset allows none, so
        // nothing is read.
        size_t nMaxChars =
            pHeader->dbcc_size > kNameOffset ? (pHeader->dbcc_size - kNameOffset) / sizeof(wchar_t) : 0;
        // The view points into the event record; assigning it to the string copies the characters,
        // so the result outlives lpEventData.
        csName = ifname::BoundedName(reinterpret_cast<const char16_t*>(pHeader->dbcc_name), nMaxChars,
                                     &bTerminated);
    }
    if (pbTerminated != nullptr)
        *pbTerminated = bTerminated;
    return csName;
}

void RegisterNotifications(int* pbOk) {
    CMWriteLog(L"ACTION: Register the notifications.\r\n");
    DEV_BROADCAST_DEVICEINTERFACE_W stFilter = {};
    stFilter.dbcc_size = sizeof(stFilter);
    stFilter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    stFilter.dbcc_reserved = 0;
    for (int i = 0; i < kNotificationCount; ++i) {
        stFilter.dbcc_classguid = kNotificationClasses[i];
        // Slot i holds the handle for class i; DEVICE_NOTIFY_SERVICE_HANDLE sends the events to
        // the service's control handler through its status handle.
        g_pDeviceMonitor->notifications[i] =
            g_Platform.RegisterDeviceNotificationW(g_hServiceStatus, &stFilter, DEVICE_NOTIFY_SERVICE_HANDLE);
        // The first failure ends the loop: later slots stay unregistered, earlier handles stay in
        // place and *pbOk is not touched.
        if (g_pDeviceMonitor->notifications[i] == nullptr) {
            CMWriteLog(L"ERROR: Failed to register the notification of the device(%d).\r\n", i);
            return;
        }
    }
    *pbOk = 1;
}

void DetectDevice(LPVOID lpEventData, DWORD dwEventType) {
    // Only arrivals lead to an action; every other event type is logged as an error and ignored.
    if (dwEventType != DBT_DEVICEARRIVAL) {
        CMWriteLog(L"ERROR: Failed due to an invalid status.\r\n");
        return;
    }

    bool bTerminated = false;
    std::u16string csName = InterfaceNameOf(lpEventData, &bTerminated);
    // An unterminated name is as unusable as a short one.
    if (!bTerminated || csName.size() < 4) {
        CMWriteLog(L"ERROR: Failed due to an invalid dbcc_name(%s).\r\n", ToWide(csName).c_str());
        return;
    }

    CMWriteLog(L"ACTION: Get the dbcc name.\r\n");
    std::u16string csInstanceId;
    if (ifname::InstanceIdFromName(csName, &csInstanceId) != ifname::NameStatus::Ok) {
        CMWriteLog(L"ERROR: Failed to get the dbcc name.\r\n");
        return;
    }
    std::wstring csInstanceIdW = ToWide(csInstanceId);

    CMWriteLog(L"ACTION: Check if the device(%s) is a kolvar device.\r\n", csInstanceIdW.c_str());
    if (!ifname::MayBeModem(csInstanceId)) {
        CMWriteLog(L"INFO: The device is not a kolvar device.\r\n");
        return;
    }

    CMWriteLog(L"ACTION: Get the hardware ID.\r\n");
    std::u16string csHardwarePart;
    if (!ifname::HardwarePartOf(csInstanceId, &csHardwarePart)) {
        CMWriteLog(L"ERROR: Failed to get the hardware ID.\r\n");
        return;
    }

    DeviceActionCallbackFn pfnCallback = g_pDeviceMonitor != nullptr ? g_pDeviceMonitor->callback : nullptr;
    void* pOwner = g_pDeviceMonitor != nullptr ? g_pDeviceMonitor->owner : nullptr;
    // Both the callback and its owner are needed; without either, the event is still parsed and
    // judged, but nothing is handed on.
    bool bArmed = pfnCallback != nullptr && pOwner != nullptr;

    switch (ifname::DecideAction(csHardwarePart)) {
    case ifname::Decision::EjectCdrom:
        // The eject is reported only when the scan of all present CD-ROM interfaces finds one
        // under the modem in its first mode; the scan does not look only at this event's device.
        if (bArmed && FindModemCdromInterface() == 0) {
            CMWriteLog(L"ACTION: Eject the CDROM.\r\n");
            // The instance ID goes out as a copy inside the action, which the callback receives by
            // value.
            pfnCallback(DeviceAction{DBT_DEVICEARRIVAL, ACTION_EJECT_CDROM, csInstanceIdW}, pOwner);
        }
        break;
    case ifname::Decision::LaunchBrowser:
        if (bArmed) {
            CMWriteLog(L"ACTION: Launch Browser Via RNDIS.\r\n");
            pfnCallback(DeviceAction{DBT_DEVICEARRIVAL, ACTION_LAUNCH_BROWSER, csInstanceIdW}, pOwner);
        }
        break;
    case ifname::Decision::None:
        break;
    }
}

int FindModemCdromInterface() {
    HDEVINFO hDevInfo = g_Platform.SetupDiGetClassDevsW(&kCdromInterfaceClass, nullptr, nullptr,
                                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hDevInfo == INVALID_HANDLE_VALUE)
        return -1;

    bool bFound = false;
    // Stops at the first interface that belongs to the modem, or when enumeration reports no
    // interface at index i, which is either the end of the list or an error.
    for (DWORD i = 0; !bFound; ++i) {
        SP_DEVICE_INTERFACE_DATA stInterface = {};
        stInterface.cbSize = sizeof(stInterface);
        if (!g_Platform.SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &kCdromInterfaceClass, i,
                                                    &stInterface))
            break;

        // Only the device behind the interface is wanted; the path in the buffer is not used.
        alignas(8) BYTE abDetail[kInterfaceDetailBytes] = {};
        auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(abDetail);
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA stDevice = {};
        stDevice.cbSize = sizeof(stDevice);
        g_Platform.SetupDiGetDeviceInterfaceDetailW(hDevInfo, &stInterface, pDetail, kInterfaceDetailBytes,
                                                    nullptr, &stDevice);
        // Logs every ID it reads, so the log shows each device, parent and grandparent examined.
        bFound = BelongsToModem(stDevice.DevInst, true);
    }

    g_Platform.SetupDiDestroyDeviceInfoList(hDevInfo);
    return bFound ? 0 : -1;
}
