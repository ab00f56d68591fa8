#pragma once
// The simulated modem's control device: what the tests and the control tool ask of the bus driver.
// Shared by the 64-bit driver and by 32-bit and 64-bit user-mode callers, so every record has the
// same layout in both widths (no pointers, no size_t).
//
// User mode includes <windows.h> and <winioctl.h> before this header; the driver includes <ntddk.h>.

#define MODEM_SIM_CONTROL_PATH L"\\\\.\\ModemSim"
#define MODEM_SIM_SERVICE L"ModemSimBus"
#define MODEM_SIM_ROOT_HARDWARE_ID L"Root\\ModemSimBus"

// The children's device and instance IDs. The modem's CD-ROM carries the first mode's VID/PID in
// its own instance ID: Wine cannot walk from a device to its parent (CM_Get_Parent fails), so the
// device's own ID has to be what tells that it belongs to the modem.
#define MODEM_SIM_CDROM_DEVICE_ID L"USBSTOR\\CdRom&Ven_VIRTUAL&Prod_CD-ROM&Rev_1.00"
#define MODEM_SIM_MODEM_CDROM_INSTANCE L"VID_3A9C&PID_B710&0"
#define MODEM_SIM_FOREIGN_CDROM_INSTANCE L"5&1F0A2B3C&0&000000000001&0"
#define MODEM_SIM_NETWORK_DEVICE_ID L"USB\\VID_3A9C&PID_B712&MI_00"
#define MODEM_SIM_NETWORK_INSTANCE L"7&2B1E4C5D&0&0000"

// The children the bus can present, in the order its relations list them.
enum MODEM_SIM_CHILD {
    MODEM_SIM_FOREIGN_CDROM = 0, // another maker's VIRTUAL CD-ROM
    MODEM_SIM_MODEM_CDROM = 1,   // the modem in its first mode
    MODEM_SIM_MODEM_NETWORK = 2, // the modem in network mode: interface 0, the RNDIS adapter
    MODEM_SIM_CHILD_KINDS = 3
};
#define MODEM_SIM_CHILD_BIT(kind) (1u << (kind))

// The control device's security: full access for the system and the administrators, nothing for
// anyone else.
#define MODEM_SIM_CONTROL_SDDL L"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

// What the modem does with its markers (IOCTL_MODEM_SIM_SET_SWITCHING).
#define MODEM_SIM_SWITCH_NEVER 0          // ignores them and stays a CD-ROM
#define MODEM_SIM_SWITCH_AFTER_ANSWER 1   // answers GOOD, then leaves its first mode (the start)
#define MODEM_SIM_SWITCH_DURING_REQUEST 2 // leaves in the middle: the request fails, the modem switches

// IOCTL_MODEM_SIM_PLUG: in ULONG, the children to present (MODEM_SIM_CHILD_BIT set); children
// already there stay. IOCTL_MODEM_SIM_UNPLUG: everything leaves. IOCTL_MODEM_SIM_SET_SWITCHING:
// in ULONG, one of MODEM_SIM_SWITCH_*. IOCTL_MODEM_SIM_READ: out MODEM_SIM_STATE.
// IOCTL_MODEM_SIM_CLEAR: forget the recorded requests. A request through a handle on a child
// that has left fails with STATUS_DEVICE_NOT_CONNECTED and is recorded too.
#define MODEM_SIM_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MODEM_SIM_PLUG MODEM_SIM_IOCTL(0)
#define IOCTL_MODEM_SIM_UNPLUG MODEM_SIM_IOCTL(1)
#define IOCTL_MODEM_SIM_SET_SWITCHING MODEM_SIM_IOCTL(2)
#define IOCTL_MODEM_SIM_READ MODEM_SIM_IOCTL(3)
#define IOCTL_MODEM_SIM_CLEAR MODEM_SIM_IOCTL(4)

#define MODEM_SIM_RECORD_BYTES 128
#define MODEM_SIM_MAX_RECORDS 32

// One DeviceIoControl call that reached a CD-ROM child, byte for byte.
typedef struct MODEM_SIM_RECORD {
    LONGLONG time;  // system time of arrival (100 ns units since 1601, as FILETIME)
    ULONG target;   // MODEM_SIM_CHILD the request was sent to
    ULONG caller32; // 1 when the caller was a 32-bit process
    ULONG ioctl;    // control code
    ULONG inLength; // input and output buffer lengths the caller gave
    ULONG outLength;
    LONG status;    // NTSTATUS the request completed with
    ULONG returned; // bytes returned (IoStatus.Information)
    ULONG switched; // 1 when this request made the modem leave its first mode
    ULONG open;     // which open of the device (IRP_MJ_CREATE, counted from 1) the request came through
    ULONG reserved;
    UCHAR in[MODEM_SIM_RECORD_BYTES];  // input as received (first bytes)
    UCHAR out[MODEM_SIM_RECORD_BYTES]; // buffer as returned (first bytes)
} MODEM_SIM_RECORD;

typedef struct MODEM_SIM_STATE {
    ULONG present;      // MODEM_SIM_CHILD_BIT of each child presented now
    ULONG started;      // ... of each child whose interface is enabled
    ULONG switching;    // MODEM_SIM_SWITCH_*: what the modem does on its markers
    ULONG switches;     // mode switches since the driver started
    ULONG count;        // records held (the oldest are dropped beyond MODEM_SIM_MAX_RECORDS)
    ULONG total;        // requests recorded since the last clear
    ULONG childObjects; // child device objects that exist (reported, or left and not yet removed)
    ULONG reserved;
    LONGLONG networkArrival; // system time the network interface was last presented, 0 if never
    MODEM_SIM_RECORD records[MODEM_SIM_MAX_RECORDS];
} MODEM_SIM_STATE;
