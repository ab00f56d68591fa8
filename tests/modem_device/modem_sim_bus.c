// Stands in for the USB modem and the USB stack below it: a WDM bus driver on a root device of its
// own whose children are the modem's virtual CD-ROM (first mode), its network interface (network
// mode) and, on request, another maker's VIRTUAL CD-ROM. The CD-ROM children answer
// IOCTL_SCSI_PASS_THROUGH as a storage port driver does and record every request; a START STOP
// UNIT with the modem's markers makes the modem leave its first mode (after answering, or in the
// middle of the request, as real modems often do). A control device, open to administrators only,
// lets tests plug and unplug it and read the records.
#include <ntddk.h>

#include "modem_sim_control.h"

// The header reads the time from the kernel's shared page, which a user-mode kernel such as Wine's
// does not map there: call the exported function instead.
#undef KeQuerySystemTime
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER currentTime);

// Only the system and administrators may open the control device.
NTKERNELAPI NTSTATUS NTAPI IoCreateDeviceSecure(DRIVER_OBJECT* driver, ULONG extensionSize,
                                                UNICODE_STRING* name, DEVICE_TYPE type, ULONG characteristics,
                                                BOOLEAN exclusive, const UNICODE_STRING* sddl,
                                                const GUID* classGuid, DEVICE_OBJECT** device);

#define POOL_TAG 0x6D53644DUL // "MdSm"
#define IOCTL_SCSI_PASS_THROUGH 0x4D004

_Static_assert(sizeof(MODEM_SIM_RECORD) == 304, "same record layout for 32-bit and 64-bit callers");

// ---------------------------------------------------------------------------------------------
// Identities of the children (IDs in the control header). Each has a compatible ID too: without one
// Wine's PnP manager gives up on the child before it is created.

typedef struct CHILD_IDENTITY {
    const WCHAR* deviceId;
    const WCHAR* instanceId;
    const WCHAR* compatibleId;
    const WCHAR* description;
    GUID interfaceClass;
} CHILD_IDENTITY;

static const CHILD_IDENTITY kChildren[MODEM_SIM_CHILD_KINDS] = {
    [MODEM_SIM_FOREIGN_CDROM] =
        {MODEM_SIM_CDROM_DEVICE_ID,
         MODEM_SIM_FOREIGN_CDROM_INSTANCE,
         L"USBSTOR\\CdRom",
         L"Other maker's VIRTUAL CD-ROM",
         // GUID_DEVINTERFACE_CDROM
         {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}}},
    [MODEM_SIM_MODEM_CDROM] =
        {MODEM_SIM_CDROM_DEVICE_ID,
         MODEM_SIM_MODEM_CDROM_INSTANCE,
         L"USBSTOR\\CdRom",
         L"Modem's VIRTUAL CD-ROM",
         {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}}},
    [MODEM_SIM_MODEM_NETWORK] =
        {MODEM_SIM_NETWORK_DEVICE_ID,
         MODEM_SIM_NETWORK_INSTANCE,
         L"USB\\Class_E0&SubClass_01&Prot_03",
         L"Modem's network interface",
         // GUID_NDIS_LAN_CLASS
         {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}}},
};

// ---------------------------------------------------------------------------------------------
// Device objects and the driver's state.

typedef enum ROLE { ROLE_CONTROL, ROLE_BUS, ROLE_CHILD } ROLE;

// Every device object of the driver starts with this header; the control device has nothing more.
typedef struct COMMON_EXTENSION {
    ROLE role;
} COMMON_EXTENSION;

// The bus: the function device on the driver's root-enumerated device.
typedef struct BUS_EXTENSION {
    COMMON_EXTENSION common;
    DEVICE_OBJECT* lower;
    DEVICE_OBJECT* pdo;
} BUS_EXTENSION;

// A child the bus reports: a physical device object.
typedef struct CHILD_EXTENSION {
    COMMON_EXTENSION common;
    enum MODEM_SIM_CHILD kind;
    BOOLEAN present; // listed in the bus relations
    BOOLEAN started; // interface enabled
    UNICODE_STRING link;
    DEVICE_OBJECT* nextGone; // children no longer reported, until the PnP manager removes them
} CHILD_EXTENSION;

// The control device's own class, so that an administrator's override of its security (in the
// registry, by class) would not touch any other device.
static const GUID kControlClass = {
    0x6E1D0C52, 0x8B3A, 0x4F07, {0x9A, 0x21, 0x5C, 0x3E, 0x70, 0xB4, 0x1D, 0x96}};

static DRIVER_OBJECT* g_driver;
// A spin lock guards the state below; only plain memory work is done while it is held. (Wine's
// kernel mutexes do not survive contention between the PnP thread and a driver's own threads.)
static KSPIN_LOCK g_lock;
static KIRQL g_lockIrql;
static DEVICE_OBJECT* g_control;
static DEVICE_OBJECT* g_bus;
static DEVICE_OBJECT* g_children[MODEM_SIM_CHILD_KINDS];
static DEVICE_OBJECT* g_gone;
static ULONG g_switching = MODEM_SIM_SWITCH_AFTER_ANSWER;
static ULONG g_switches;
static ULONG g_plugGeneration;
static MODEM_SIM_RECORD g_records[MODEM_SIM_MAX_RECORDS];
static ULONG g_recordCount, g_recordTotal;
static ULONG g_opens;
static ULONG g_childObjects;
static LONGLONG g_networkArrival;

static ROLE RoleOf(DEVICE_OBJECT* device) {
    return ((COMMON_EXTENSION*)device->DeviceExtension)->role;
}
static BUS_EXTENSION* BusExt(DEVICE_OBJECT* bus) {
    return (BUS_EXTENSION*)bus->DeviceExtension;
}
static CHILD_EXTENSION* ChildExt(DEVICE_OBJECT* child) {
    return (CHILD_EXTENSION*)child->DeviceExtension;
}

static void Lock(void) {
    KIRQL irql;
    KeAcquireSpinLock(&g_lock, &irql);
    g_lockIrql = irql;
}
static void Unlock(void) {
    KeReleaseSpinLock(&g_lock, g_lockIrql);
}

static NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS PassDown(DEVICE_OBJECT* bus, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(BusExt(bus)->lower, irp);
}

// ---------------------------------------------------------------------------------------------
// Children come and go.

// Caller holds the lock. The child is no longer listed; its device object stays until the PnP
// manager has seen it missing and removes it (or until the bus goes).
static void DropChild(enum MODEM_SIM_CHILD kind) {
    DEVICE_OBJECT* child = g_children[kind];
    if (child == NULL)
        return;
    ChildExt(child)->present = FALSE;
    ChildExt(child)->nextGone = g_gone;
    g_gone = child;
    g_children[kind] = NULL;
}

// Caller holds the lock. Takes a child that left off the list of those waiting for removal; false
// when it is not there (still reported, or already taken).
static BOOLEAN TakeGone(DEVICE_OBJECT* child) {
    for (DEVICE_OBJECT** at = &g_gone; *at != NULL; at = &ChildExt(*at)->nextGone) {
        if (*at == child) {
            *at = ChildExt(child)->nextGone;
            return TRUE;
        }
    }
    return FALSE;
}

// A new child of the kind, unless one is there; only while the plug generation is unchanged (a
// mode switch under way brings nothing once the modem was unplugged).
static void AddChild(enum MODEM_SIM_CHILD kind, ULONG generation) {
    DEVICE_OBJECT* child = NULL;
    if (!NT_SUCCESS(IoCreateDevice(g_driver, sizeof(CHILD_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child)))
        return;
    CHILD_EXTENSION* ext = ChildExt(child);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->common.role = ROLE_CHILD;
    ext->kind = kind;
    ext->present = TRUE;
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    Lock();
    BOOLEAN wanted = g_children[kind] == NULL && g_bus != NULL && generation == g_plugGeneration;
    if (wanted) {
        g_children[kind] = child;
        ++g_childObjects;
        if (kind == MODEM_SIM_MODEM_NETWORK)
            KeQuerySystemTime((LARGE_INTEGER*)&g_networkArrival);
    }
    Unlock();
    if (!wanted)
        IoDeleteDevice(child);
}

// The bus's device may be removed once the lock is dropped: a reference keeps it for the call.
static void Rescan(void) {
    Lock();
    DEVICE_OBJECT* pdo = g_bus != NULL ? BusExt(g_bus)->pdo : NULL;
    if (pdo != NULL)
        ObReferenceObject(pdo);
    Unlock();
    if (pdo != NULL) {
        IoInvalidateDeviceRelations(pdo, BusRelations);
        ObDereferenceObject(pdo);
    }
}

static ULONG ChildBits(BOOLEAN started) {
    ULONG bits = 0;
    for (int kind = 0; kind < MODEM_SIM_CHILD_KINDS; ++kind) {
        DEVICE_OBJECT* child = g_children[kind];
        if (child != NULL && (!started || ChildExt(child)->started))
            bits |= MODEM_SIM_CHILD_BIT(kind);
    }
    return bits;
}

typedef struct SWITCH_WORK {
    PIO_WORKITEM item;
    ULONG generation;
} SWITCH_WORK;

// The modem reboots into network mode: its CD-ROM leaves, then its network interface arrives. Two
// relation updates, so that the departure is seen before the arrival. Runs as a work item of the
// bus device, which keeps the device, and so the driver, while it waits.
static void SwitchWork(DEVICE_OBJECT* bus, void* context) {
    (void)bus;
    SWITCH_WORK* work = (SWITCH_WORK*)context;
    Rescan();
    LARGE_INTEGER delay;
    delay.QuadPart = -200 * 10000LL; // 200 ms of re-enumeration
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    AddChild(MODEM_SIM_MODEM_NETWORK, work->generation);
    Rescan();
    IoFreeWorkItem(work->item);
    ExFreePoolWithTag(work, POOL_TAG);
}

// The CD-ROM has already been dropped by the caller.
static void StartSwitch(void) {
    Lock();
    ++g_switches;
    ULONG generation = g_plugGeneration;
    DEVICE_OBJECT* bus = g_bus;
    if (bus != NULL)
        ObReferenceObject(bus);
    Unlock();
    if (bus == NULL)
        return;
    SWITCH_WORK* work = (SWITCH_WORK*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*work), POOL_TAG);
    if (work != NULL) {
        work->generation = generation;
        work->item = IoAllocateWorkItem(bus);
        if (work->item != NULL)
            IoQueueWorkItem(work->item, SwitchWork, DelayedWorkQueue, work);
        else
            ExFreePoolWithTag(work, POOL_TAG);
    }
    ObDereferenceObject(bus);
}

// ---------------------------------------------------------------------------------------------
// SCSI pass-through, as a storage port driver answers it.

// Header layouts of SCSI_PASS_THROUGH for a 32-bit and a 64-bit caller; only DataBufferOffset
// differs in width, which moves SenseInfoOffset and the CDB.
typedef struct PASS_THROUGH_FIELDS {
    ULONG headerBytes, dataOffsetAt, senseOffsetAt, cdbAt;
} PASS_THROUGH_FIELDS;
static const PASS_THROUGH_FIELDS kHeader32 = {44, 20, 24, 28};
static const PASS_THROUGH_FIELDS kHeader64 = {56, 24, 32, 36};

enum { AT_LENGTH = 0, AT_SCSI_STATUS = 2, AT_CDB_LENGTH = 6, AT_SENSE_LENGTH = 7, AT_TRANSFER = 12 };

static ULONG ReadU32(const UCHAR* p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}
static void WriteU32(UCHAR* p, ULONG v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
    p[2] = (UCHAR)(v >> 16);
    p[3] = (UCHAR)(v >> 24);
}

// Executes the CDB of a checked request in place; returns the bytes to report back.
static ULONG ExecutePassThrough(UCHAR* buffer, ULONG outLength, const PASS_THROUGH_FIELDS* f) {
    const UCHAR* cdb = buffer + f->cdbAt;
    UCHAR senseGiven = buffer[AT_SENSE_LENGTH];
    ULONG senseOffset = ReadU32(buffer + f->senseOffsetAt);
    BOOLEAN good = cdb[0] == 0x1B /* START STOP UNIT */ || cdb[0] == 0x00 /* TEST UNIT READY */;
    WriteU32(buffer + AT_TRANSFER, 0); // no data moved
    if (good) {
        buffer[AT_SCSI_STATUS] = 0x00; // GOOD
        buffer[AT_SENSE_LENGTH] = 0;
        return f->headerBytes;
    }
    // CHECK CONDITION, ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE in fixed-format sense.
    buffer[AT_SCSI_STATUS] = 0x02;
    UCHAR sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
    UCHAR senseBytes = senseGiven < sizeof(sense) ? senseGiven : (UCHAR)sizeof(sense);
    if (senseBytes > 0 && senseOffset + senseBytes <= outLength)
        RtlCopyMemory(buffer + senseOffset, sense, senseBytes);
    buffer[AT_SENSE_LENGTH] = senseBytes;
    return senseBytes > 0 ? senseOffset + senseBytes : f->headerBytes;
}

// Checks the request as a port driver would before it reaches the device.
static NTSTATUS CheckPassThrough(const UCHAR* buffer, ULONG inLength, ULONG outLength,
                                 const PASS_THROUGH_FIELDS* f) {
    if (inLength < f->headerBytes)
        return STATUS_INVALID_PARAMETER;
    if ((ULONG)(buffer[AT_LENGTH] | (buffer[AT_LENGTH + 1] << 8)) != f->headerBytes)
        return STATUS_REVISION_MISMATCH;
    if (buffer[AT_CDB_LENGTH] == 0 || buffer[AT_CDB_LENGTH] > 16)
        return STATUS_INVALID_PARAMETER;
    ULONG senseOffset = ReadU32(buffer + f->senseOffsetAt);
    ULONG senseLength = buffer[AT_SENSE_LENGTH];
    if (senseLength > 0 &&
        (senseOffset < f->headerBytes || senseOffset > outLength || senseLength > outLength - senseOffset))
        return STATUS_INVALID_PARAMETER;
    ULONG dataOffset = ReadU32(buffer + f->dataOffsetAt);
    ULONG dataLength = ReadU32(buffer + AT_TRANSFER);
    ULONG bufferLength = inLength > outLength ? inLength : outLength;
    if (dataLength > 0 && (dataOffset > bufferLength || dataLength > bufferLength - dataOffset))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

static BOOLEAN CarriesModemMarkers(const UCHAR* buffer, const PASS_THROUGH_FIELDS* f) {
    const UCHAR* cdb = buffer + f->cdbAt;
    return cdb[0] == 0x1B && cdb[2] == 0x1B && (cdb[3] == 0xB1 || cdb[3] == 0xC1);
}

static void CopyPrefix(UCHAR* to, const UCHAR* from, ULONG length) {
    RtlCopyMemory(to, from, length < MODEM_SIM_RECORD_BYTES ? length : MODEM_SIM_RECORD_BYTES);
}

// The modem's CD-ROM stops being reported; false when it already was not (another request made
// the modem leave, or it was unplugged), so that one mode switch follows one departure.
static BOOLEAN LeaveFirstMode(DEVICE_OBJECT* cdrom) {
    Lock();
    BOOLEAN listed = g_children[MODEM_SIM_MODEM_CDROM] == cdrom;
    if (listed)
        DropChild(MODEM_SIM_MODEM_CDROM);
    Unlock();
    return listed;
}

static NTSTATUS ChildControl(DEVICE_OBJECT* child, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    CHILD_EXTENSION* ext = ChildExt(child);
    if (ext->kind == MODEM_SIM_MODEM_NETWORK)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    MODEM_SIM_RECORD record;
    RtlZeroMemory(&record, sizeof(record));
    KeQuerySystemTime((LARGE_INTEGER*)&record.time);
    record.target = ext->kind;
    record.caller32 = IoIs32bitProcess(irp) ? 1 : 0;
    record.ioctl = code;
    record.open = stack->FileObject != NULL ? (ULONG)(ULONG_PTR)stack->FileObject->FsContext : 0;
    record.inLength = inLength;
    record.outLength = outLength;
    if (buffer != NULL)
        CopyPrefix(record.in, buffer, inLength);

    Lock();
    BOOLEAN present = ext->present;
    ULONG switching = g_switching;
    Unlock();

    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG returned = 0;
    BOOLEAN switchNow = FALSE, leftDuringRequest = FALSE;
    if (!present) {
        // Unplugged: what still comes through a handle opened before fails, as the port driver of a
        // device that is gone fails it.
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (code == IOCTL_SCSI_PASS_THROUGH) {
        const PASS_THROUGH_FIELDS* f = record.caller32 ? &kHeader32 : &kHeader64;
        status = buffer == NULL ? STATUS_INVALID_PARAMETER : CheckPassThrough(buffer, inLength, outLength, f);
        if (NT_SUCCESS(status)) {
            switchNow = ext->kind == MODEM_SIM_MODEM_CDROM && switching != MODEM_SIM_SWITCH_NEVER &&
                        CarriesModemMarkers(buffer, f);
            if (switchNow && switching == MODEM_SIM_SWITCH_DURING_REQUEST) {
                // The modem drops off the bus before it answers: the request fails as one to a
                // USB storage device that vanished, with nothing written back.
                leftDuringRequest = TRUE;
                status = STATUS_DEVICE_NOT_CONNECTED;
            } else {
                returned = ExecutePassThrough(buffer, outLength, f);
                if (returned > outLength)
                    returned = outLength;
            }
        }
    }
    if (buffer != NULL && NT_SUCCESS(status))
        CopyPrefix(record.out, buffer, returned);
    record.status = status;
    record.returned = returned;
    record.switched = switchNow;

    Lock();
    g_records[g_recordTotal % MODEM_SIM_MAX_RECORDS] = record;
    ++g_recordTotal;
    if (g_recordCount < MODEM_SIM_MAX_RECORDS)
        ++g_recordCount;
    Unlock();

    if (leftDuringRequest) {
        // The CD-ROM's departure is under way before the request comes back.
        switchNow = LeaveFirstMode(child);
        Rescan();
    }
    Complete(irp, status, returned);
    if (switchNow && (leftDuringRequest || LeaveFirstMode(child)))
        StartSwitch();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Control device.

static NTSTATUS ControlControl(IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;

    switch (code) {
    case IOCTL_MODEM_SIM_PLUG: {
        if (inLength < sizeof(ULONG))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG bits = *(ULONG*)buffer;
        Lock();
        BOOLEAN ready = g_bus != NULL;
        ULONG generation = g_plugGeneration;
        Unlock();
        if (!ready)
            return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
        for (int kind = 0; kind < MODEM_SIM_CHILD_KINDS; ++kind)
            if (bits & MODEM_SIM_CHILD_BIT(kind))
                AddChild(kind, generation);
        Rescan();
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_MODEM_SIM_UNPLUG:
        Lock();
        ++g_plugGeneration; // a mode switch under way brings no network interface any more
        for (int kind = 0; kind < MODEM_SIM_CHILD_KINDS; ++kind)
            DropChild(kind);
        Unlock();
        Rescan();
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_MODEM_SIM_SET_SWITCHING:
        if (inLength < sizeof(ULONG))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        if (*(ULONG*)buffer > MODEM_SIM_SWITCH_DURING_REQUEST)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        Lock();
        g_switching = *(ULONG*)buffer;
        Unlock();
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_MODEM_SIM_READ: {
        if (outLength < sizeof(MODEM_SIM_STATE))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        MODEM_SIM_STATE* state = (MODEM_SIM_STATE*)buffer;
        RtlZeroMemory(state, sizeof(*state));
        Lock();
        state->present = ChildBits(FALSE);
        state->started = ChildBits(TRUE);
        state->switching = g_switching;
        state->switches = g_switches;
        state->count = g_recordCount;
        state->total = g_recordTotal;
        state->childObjects = g_childObjects;
        state->networkArrival = g_networkArrival;
        ULONG first = g_recordTotal - g_recordCount; // oldest first
        for (ULONG i = 0; i < g_recordCount; ++i)
            state->records[i] = g_records[(first + i) % MODEM_SIM_MAX_RECORDS];
        Unlock();
        return Complete(irp, STATUS_SUCCESS, sizeof(*state));
    }
    case IOCTL_MODEM_SIM_CLEAR:
        Lock();
        g_recordCount = 0;
        g_recordTotal = 0;
        Unlock();
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Plug and Play.

static WCHAR* PoolString(const WCHAR* a, const WCHAR* b) {
    // a, then b as a second string when given, then the closing zero of a multi-string.
    size_t na = wcslen(a) + 1, nb = b != NULL ? wcslen(b) + 1 : 0;
    WCHAR* s = (WCHAR*)ExAllocatePoolWithTag(PagedPool, (na + nb + 1) * sizeof(WCHAR), POOL_TAG);
    if (s == NULL)
        return NULL;
    RtlCopyMemory(s, a, na * sizeof(WCHAR));
    if (b != NULL)
        RtlCopyMemory(s + na, b, nb * sizeof(WCHAR));
    s[na + nb] = L'\0';
    return s;
}

static NTSTATUS ChildQueryId(CHILD_EXTENSION* ext, IRP* irp, IO_STACK_LOCATION* stack) {
    const CHILD_IDENTITY* id = &kChildren[ext->kind];
    WCHAR* text = NULL;
    switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        text = PoolString(id->deviceId, NULL);
        break;
    case BusQueryHardwareIDs:
        text = PoolString(id->deviceId, NULL);
        break;
    case BusQueryCompatibleIDs:
        text = PoolString(id->compatibleId, NULL);
        break;
    case BusQueryInstanceID:
        text = PoolString(id->instanceId, NULL);
        break;
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    if (text == NULL)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)text);
}

// Called by the PnP manager's requests for the child, one at a time, and at the bus's removal.
static void SetInterface(DEVICE_OBJECT* child, BOOLEAN enable) {
    CHILD_EXTENSION* ext = ChildExt(child);
    if (enable && ext->link.Buffer == NULL)
        IoRegisterDeviceInterface(child, &kChildren[ext->kind].interfaceClass, NULL, &ext->link);
    if (ext->link.Buffer != NULL && ext->started != enable)
        IoSetDeviceInterfaceState(&ext->link, enable);
    Lock();
    ext->started = enable;
    Unlock();
}

static NTSTATUS ChildPnp(DEVICE_OBJECT* child, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    CHILD_EXTENSION* ext = ChildExt(child);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        SetInterface(child, TRUE);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        SetInterface(child, FALSE);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        // A child that is no longer reported is gone for good: its device object goes with it. One
        // still reported (its driver was updated, say) stays, for the PnP manager to start again.
        SetInterface(child, FALSE);
        Lock();
        BOOLEAN gone = TakeGone(child);
        Unlock();
        Complete(irp, STATUS_SUCCESS, 0);
        if (gone) {
            RtlFreeUnicodeString(&ext->link);
            IoDeleteDevice(child);
            Lock();
            --g_childObjects;
            Unlock();
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID:
        return ChildQueryId(ext, irp, stack);
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            WCHAR* text = PoolString(kChildren[ext->kind].description, NULL);
            return Complete(irp, text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, (ULONG_PTR)text);
        }
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->RawDeviceOK = 1; // usable without a function driver
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->SilentInstall = 1;
        caps->UniqueID = 1;
        caps->Address = ext->kind;
        caps->UINumber = ext->kind;
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            DEVICE_RELATIONS* rel =
                (DEVICE_RELATIONS*)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG);
            if (rel == NULL)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            rel->Count = 1;
            rel->Objects[0] = child;
            ObReferenceObject(child);
            return Complete(irp, STATUS_SUCCESS, (ULONG_PTR)rel);
        }
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

static NTSTATUS BusRelationsReply(IRP* irp) {
    size_t bytes = sizeof(DEVICE_RELATIONS) + (MODEM_SIM_CHILD_KINDS - 1) * sizeof(DEVICE_OBJECT*);
    DEVICE_RELATIONS* rel = (DEVICE_RELATIONS*)ExAllocatePoolWithTag(PagedPool, bytes, POOL_TAG);
    if (rel == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    rel->Count = 0;
    Lock();
    for (int kind = 0; kind < MODEM_SIM_CHILD_KINDS; ++kind) {
        if (g_children[kind] != NULL) {
            rel->Objects[rel->Count++] = g_children[kind];
            ObReferenceObject(g_children[kind]);
        }
    }
    Unlock();
    irp->IoStatus.Information = (ULONG_PTR)rel;
    return STATUS_SUCCESS;
}

static void DeleteChildren(void) {
    Lock();
    for (int kind = 0; kind < MODEM_SIM_CHILD_KINDS; ++kind)
        DropChild(kind);
    DEVICE_OBJECT* gone = g_gone;
    g_gone = NULL;
    Unlock();
    while (gone != NULL) {
        DEVICE_OBJECT* next = ChildExt(gone)->nextGone;
        SetInterface(gone, FALSE);
        RtlFreeUnicodeString(&ChildExt(gone)->link);
        IoDeleteDevice(gone);
        Lock();
        --g_childObjects;
        Unlock();
        gone = next;
    }
}

static NTSTATUS BusPnp(DEVICE_OBJECT* bus, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            NTSTATUS status = BusRelationsReply(irp);
            if (!NT_SUCCESS(status))
                return Complete(irp, status, 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return PassDown(bus, irp);
    case IRP_MN_REMOVE_DEVICE: {
        Lock();
        if (g_bus == bus) {
            ++g_plugGeneration;
            g_bus = NULL;
        }
        Unlock();
        DeleteChildren();
        irp->IoStatus.Status = STATUS_SUCCESS;
        DEVICE_OBJECT* lower = BusExt(bus)->lower;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(bus);
        return status;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(bus, irp);
    default:
        return PassDown(bus, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

static NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
    switch (RoleOf(device)) {
    case ROLE_BUS:
        return BusPnp(device, irp);
    case ROLE_CHILD:
        return ChildPnp(device, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS DispatchCreateClose(DEVICE_OBJECT* device, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE && RoleOf(device) == ROLE_CHILD) {
        Lock();
        BOOLEAN present = ChildExt(device)->present;
        Unlock();
        if (!present)
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        if (stack->FileObject != NULL) {
            Lock();
            stack->FileObject->FsContext =
                (void*)(ULONG_PTR)++g_opens; // tells the opens apart in the records
            Unlock();
        }
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchControl(DEVICE_OBJECT* device, IRP* irp) {
    switch (RoleOf(device)) {
    case ROLE_CONTROL:
        return ControlControl(irp);
    case ROLE_CHILD:
        return ChildControl(device, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Power requests, as a bus driver answers them for its children: a child has no power of its own
// to manage, so it can always go to the state asked for (set and query succeed); anything else keeps
// the status it came with. The bus passes them down to its root device.
static NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
    PoStartNextPowerIrp(irp);
    switch (RoleOf(device)) {
    case ROLE_BUS:
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(BusExt(device)->lower, irp);
    case ROLE_CHILD: {
        UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
            return Complete(irp, STATUS_SUCCESS, 0);
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// WMI requests: the children register no WMI data, so a child completes them with the status they
// came with; the bus passes them down.
static NTSTATUS DispatchSystemControl(DEVICE_OBJECT* device, IRP* irp) {
    switch (RoleOf(device)) {
    case ROLE_BUS:
        return PassDown(device, irp);
    case ROLE_CHILD:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS DispatchOther(DEVICE_OBJECT* device, IRP* irp) {
    if (RoleOf(device) == ROLE_BUS)
        return PassDown(device, irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
    DEVICE_OBJECT* bus = NULL;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BUS_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &bus);
    if (!NT_SUCCESS(status))
        return status;
    BUS_EXTENSION* ext = BusExt(bus);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->common.role = ROLE_BUS;
    ext->pdo = pdo;
    ext->lower = IoAttachDeviceToDeviceStack(bus, pdo);
    if (ext->lower == NULL) {
        IoDeleteDevice(bus);
        return STATUS_NO_SUCH_DEVICE;
    }
    bus->Flags &= ~DO_DEVICE_INITIALIZING;
    Lock();
    g_bus = bus; // the newest root device is the modem's bus
    Unlock();
    return STATUS_SUCCESS;
}

static void DriverUnload(DRIVER_OBJECT* driver) {
    (void)driver;
    DeleteChildren();
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\ModemSim");
    IoDeleteSymbolicLink(&link);
    if (g_control != NULL)
        IoDeleteDevice(g_control);
}

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    (void)registryPath;
    KeInitializeSpinLock(&g_lock);
    g_driver = driver;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;

    UNICODE_STRING name, link, sddl;
    RtlInitUnicodeString(&name, L"\\Device\\ModemSimControl");
    RtlInitUnicodeString(&link, L"\\??\\ModemSim");
    // Plugging and unplugging the modem is an administrator's business: only the system and the
    // administrators may open the control device (no one may open something below its name).
    RtlInitUnicodeString(&sddl, MODEM_SIM_CONTROL_SDDL);
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(COMMON_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, &kControlClass, &g_control);
    if (!NT_SUCCESS(status))
        return status;
    RtlZeroMemory(g_control->DeviceExtension, sizeof(COMMON_EXTENSION));
    ((COMMON_EXTENSION*)g_control->DeviceExtension)->role = ROLE_CONTROL;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_control);
        return status;
    }
    g_control->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
