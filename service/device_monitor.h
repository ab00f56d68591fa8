#pragma once
// Device arrival detection: the seven interface-class notifications, the decision for one event,
// and the test whether the modem's first-mode CD-ROM is present.
#include <windows.h>
#include <dbt.h>
#include <cfgmgr32.h>
#include <string>

constexpr int ACTION_EJECT_CDROM = 2;
constexpr int ACTION_LAUNCH_BROWSER = 9;
constexpr int kNotificationCount = 7;

// One decision of DetectDevice, handed to the callback by value: the callback owns its copy.
struct DeviceAction {
    DWORD eventType;
    int action;
    std::wstring instanceId; // upper-cased, with its instance part
};

using DeviceActionCallbackFn = void (*)(DeviceAction stAction, void* pOwner);

struct DeviceMonitor {
    DeviceActionCallbackFn callback;
    void* owner;
    HDEVNOTIFY notifications[kNotificationCount];
};

extern DeviceMonitor* g_pDeviceMonitor;

// The interface classes registered, slot by slot.
extern const GUID kNotificationClasses[kNotificationCount];

// Sets *pbOk to 1 when all seven registrations succeeded; leaves it untouched otherwise.
void RegisterNotifications(int* pbOk);

// Judges one device event (event data and type as the control handler received them).
void DetectDevice(LPVOID lpEventData, DWORD dwEventType);

// 0 when a present CD-ROM interface device, its parent or its grandparent belongs to the modem in
// its first mode; -1 otherwise.
int FindModemCdromInterface();

// Whether the device itself, its parent or its grandparent carries the first mode's VID/PID, that
// is, whether it is the modem's (the same test as FindModemCdromInterface, without its log lines).
bool DeviceBelongsToModem(DEVINST devInst);

// The interface name of a device-interface event, read no further than the record and a sane
// length allow. *pbTerminated is false when no terminating zero lies within those bounds.
std::u16string InterfaceNameOf(LPVOID lpEventData, bool* pbTerminated = nullptr);
