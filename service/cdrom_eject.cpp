/*
 * Finds the modem's own virtual CD-ROM among present devices and ejects it with SCSI START STOP
 * UNIT pass-through requests, then reports one service event describing the result. DoEjectCDROM
 * picks the device and builds its interface path with CdromDevicePath, and SendStopUnit opens it
 * and sends the requests. A registry flag selects one flagged request; otherwise a first request
 * is sent and a follow-up comes kFollowUpDelayMs later. Along the way, EJECT_OUTCOME is filled by
 * Ejected and Failed, and ReportEject turns it into the event.
 */
#include "cdrom_eject.h"
#include "device_monitor.h"
#include "modem_identity.h"
#include "platform.h"
#include "service_log.h"
#include "device_work.h"
#include "service_events.h"

#include <winioctl.h>
#include <ntddscsi.h>

#include <cstring>
#include <cwchar>

namespace {

// The sense offset of 80 and the data offset placed right after the header both assume this header
// size, so the build stops wherever the header has another size.
static_assert(sizeof(SCSI_PASS_THROUGH) == 44, "the 32-bit pass-through header");
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004);

constexpr GUID kCdromSetupClass = {
    0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr wchar_t kCdromInterfaceSuffix[] = L"#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
// The sense area runs from byte 80 for 18 bytes, ending at 98, inside the 100-byte request.
constexpr ULONG kSenseOffset = 80;
constexpr UCHAR kSenseBytes = 18;
constexpr ULONG kTimeoutSeconds = 30;
constexpr size_t kInstanceIdChars = 260;

// This relies on wchar_t being two bytes wide, as it is on Windows.
const wchar_t* W(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// OPEN_EXISTING makes the open fail once the device has left, and SendStopUnit reads that failure
// on the follow-up as the modem having switched.
HANDLE OpenCdrom(const std::wstring& csPath) {
    return g_Platform.CreateFileW(csPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The buffer is both input and output, so the driver writes its reply, sense bytes included, back
// into abRequest; the returned byte count is dropped.
BOOL SendRequest(HANDLE hCdrom, BYTE (&abRequest)[kStopUnitRequestBytes]) {
    DWORD dwReturned = 0;
    return g_Platform.DeviceIoControl(hCdrom, IOCTL_SCSI_PASS_THROUGH, abRequest, kStopUnitRequestBytes,
                                      abRequest, kStopUnitRequestBytes, &dwReturned, nullptr);
}

// Only CDB bytes 2 and 3 change; every other byte, including anything the previous send wrote
// back, stays as it is.
void SetMarkers(BYTE (&abRequest)[kStopUnitRequestBytes], const unsigned char (&abMarker)[2]) {
    auto* pHeader = reinterpret_cast<SCSI_PASS_THROUGH*>(abRequest);
    pHeader->Cdb[2] = abMarker[0];
    pHeader->Cdb[3] = abMarker[1];
}

constexpr wchar_t kRoadFlagged[] =
    L"with one request, the one for a modem after a restart (FirstTimeReboot was set)";
constexpr wchar_t kRoadPair[] = L"with a request and its follow-up 15 seconds later";
constexpr wchar_t kRoadFirstOnly[] =
    L"with its first request; the service stopped before the follow-up 15 seconds later";
constexpr wchar_t kSwitchNotWatched[] = L"not watched on this road";
constexpr wchar_t kSwitchSeen[] = L"seen, the CD-ROM was gone when the follow-up was due";
constexpr wchar_t kSwitchNotSeen[] = L"not seen, the CD-ROM was still there for the follow-up";
constexpr wchar_t kStepOpen[] = L"opening the CD-ROM";
constexpr wchar_t kStepRequest[] = L"the eject request";

// The failed step and error are left untouched, so ReportEject must rely on bEjected alone.
void Ejected(EJECT_OUTCOME& stOutcome, const wchar_t* pszRoad, const wchar_t* pszSwitch) {
    stOutcome.bEjected = true;
    stOutcome.pszRoad = pszRoad;
    stOutcome.pszSwitch = pszSwitch;
}

void Failed(EJECT_OUTCOME& stOutcome, const wchar_t* pszStep, DWORD dwError) {
    stOutcome.bEjected = false;
    stOutcome.pszFailedStep = pszStep;
    stOutcome.dwError = dwError;
}

// One event per eject sequence.
void ReportEject(const wchar_t* pszInstanceId, const EJECT_OUTCOME& stOutcome) {
    // bEjected alone selects the event, so a road set after an earlier Failed still reports as
    // ejected.
    if (stOutcome.bEjected)
        ReportServiceEvent<SENQUILL_CDROM_EJECTED>({pszInstanceId, stOutcome.pszRoad, stOutcome.pszSwitch});
    else
        ReportEjectFailed(pszInstanceId, stOutcome.pszFailedStep, stOutcome.dwError);
}

} // namespace

// For example, "USB\X\1" becomes "\\?\USB#X#1" followed by kCdromInterfaceSuffix; an empty ID
// gives the prefix and suffix alone.
std::wstring CdromDevicePath(const wchar_t* pszInstanceId) {
    std::wstring csPath = L"\\\\?\\";
    for (const wchar_t* p = pszInstanceId; *p != L'\0'; ++p)
        csPath += (*p == L'\\') ? L'#' : *p;
    csPath += kCdromInterfaceSuffix;
    return csPath;
}

void BuildStopUnitRequest(BYTE (&abRequest)[kStopUnitRequestBytes], BYTE bMarkerA, BYTE bMarkerB) {
    // Zeroing first leaves the sense area and any unused bytes at zero before the driver fills
    // them.
    memset(abRequest, 0, sizeof(abRequest));
    auto* pHeader = reinterpret_cast<SCSI_PASS_THROUGH*>(abRequest);
    pHeader->Length = sizeof(SCSI_PASS_THROUGH);
    pHeader->CdbLength = 6;
    pHeader->SenseInfoLength = kSenseBytes;
    pHeader->DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    pHeader->DataTransferLength = 0;
    pHeader->TimeOutValue = kTimeoutSeconds;
    pHeader->DataBufferOffset = sizeof(SCSI_PASS_THROUGH);
    pHeader->SenseInfoOffset = kSenseOffset;
    pHeader->Cdb[0] = 0x1B; // START STOP UNIT
    // With IMMED set, the drive may answer before the eject has finished.
    pHeader->Cdb[1] = 0x01; // IMMED
    pHeader->Cdb[2] = bMarkerA;
    pHeader->Cdb[3] = bMarkerB;
    pHeader->Cdb[4] = 0x02; // LOEJ: eject the medium
    pHeader->Cdb[5] = 0x00;
}

void DoEjectCDROM() {
    CMWriteLog(L"ACTION: Get the classed devices.\r\n");
    HDEVINFO hDevInfo = g_Platform.SetupDiGetClassDevsW(&kCdromSetupClass, W(modem::kMassStorageEnumerator),
                                                        nullptr, DIGCF_PRESENT);
    if (hDevInfo == INVALID_HANDLE_VALUE) {
        CMWriteLog(L"ACTION: Failed to get the classed devices for the error(%d).\r\n", ::GetLastError());
        return;
    }

    CMWriteLog(L"ACTION: Get the device info.\r\n");
    wchar_t szKeptId[kInstanceIdChars] = {};
    bool bKept = false;
    SP_DEVINFO_DATA stDevice = {};
    stDevice.cbSize = sizeof(stDevice);
    // The loop stops at the first device that qualifies, or when enumeration runs out of devices.
    for (DWORD i = 0; !bKept && g_Platform.SetupDiEnumDeviceInfo(hDevInfo, i, &stDevice); ++i) {
        CMWriteLog(L"ACTION: Get the device instance ID with MemberIndex(%d).\r\n", i);
        wchar_t szId[kInstanceIdChars] = {};
        // Passing one character less than the buffer and then writing the last slot keeps szId
        // terminated even if the ID fills it.
        if (!g_Platform.SetupDiGetDeviceInstanceIdW(hDevInfo, &stDevice, szId, kInstanceIdChars - 1, nullptr))
            continue;
        szId[kInstanceIdChars - 1] = L'\0';
        // Another maker's dongle may call its CD-ROM VIRTUAL too: only the modem's own is ejected.
        if (wcsstr(szId, W(modem::kVirtualVendor)) != nullptr && DeviceBelongsToModem(stDevice.DevInst)) {
            // szKeptId starts zeroed and takes at most 259 characters, so it stays terminated
            // after the copy.
            wcsncpy(szKeptId, szId, kInstanceIdChars - 1);
            bKept = true;
        }
    }
    // The kept ID is a copy, so the list can be freed before the path is built.
    g_Platform.SetupDiDestroyDeviceInfoList(hDevInfo);

    // Nothing is ejected when no device qualified or when FindModemCdromInterface returns nonzero.
    if (!bKept || FindModemCdromInterface() != 0)
        return;

    CMWriteLog(L"ACTION: Get the DBCC name.\r\n");
    std::wstring csPath = CdromDevicePath(szKeptId);
    CMWriteLog(L"ACTION: Eject the CDROM(%s).\r\n", csPath.c_str());
    EJECT_OUTCOME stOutcome;
    SendStopUnit(csPath, &stOutcome);
    ReportEject(szKeptId, stOutcome);
}

void SendStopUnit(std::wstring csPath, EJECT_OUTCOME* pOutcome) {
    EJECT_OUTCOME stUnused;
    // A null pOutcome sends the result into a local that is thrown away.
    EJECT_OUTCOME& stOutcome = pOutcome != nullptr ? *pOutcome : stUnused;
    HANDLE hCdrom = OpenCdrom(csPath);
    if (hCdrom == INVALID_HANDLE_VALUE) {
        Failed(stOutcome, kStepOpen, ::GetLastError());
        CMWriteLog(L"ERROR: Failed to CreateFile for CdromHandle.\r\n");
        return;
    }
    CMWriteLog(L"ACTION: Send the stop unit command to %s.\r\n", csPath.c_str());

    BYTE abRequest[kStopUnitRequestBytes];
    BuildStopUnitRequest(abRequest, modem::kMarkerFirst[0], modem::kMarkerFirst[1]);

    DWORD dwFlag = CMRegistryGetFlag();
    CMWriteLog(L"INFO: CMRegistryGetFlag( %d ).\r\n", dwFlag);
    if (dwFlag != 0) {
        // The flag is deleted before the request is sent, so it is used once even if the send
        // fails.
        CMRegistryDeleteFlag();
        CMWriteLog(L"INFO: CMRegistryDeleteFlag.\r\n");
        SetMarkers(abRequest, modem::kMarkerFlagged);
        if (SendRequest(hCdrom, abRequest))
            Ejected(stOutcome, kRoadFlagged, kSwitchNotWatched);
        else
            Failed(stOutcome, kStepRequest, ::GetLastError());
        g_Platform.CloseHandle(hCdrom);
        return;
    }

    BOOL bFirstSent = SendRequest(hCdrom, abRequest);
    // The error is read before CloseHandle can overwrite the last error.
    DWORD dwFirstError = bFirstSent ? ERROR_SUCCESS : ::GetLastError();
    g_Platform.CloseHandle(hCdrom);

    // This outcome stands if the service stops during the wait; the later steps may overwrite it.
    if (bFirstSent)
        Ejected(stOutcome, kRoadFirstOnly, kSwitchNotWatched);
    else
        Failed(stOutcome, kStepRequest, dwFirstError);
    // The handle stays closed during the wait so the device can leave.
    if (!WaitUnlessStopping(kFollowUpDelayMs)) {
        // No follow-up once the service is stopping; the first request's outcome is still told.
        if (!bFirstSent)
            CMWriteLog(L"ERROR: Failed to send the stop unit command for the error(%d).\r\n", dwFirstError);
        return;
    }

    hCdrom = OpenCdrom(csPath);
    if (hCdrom == INVALID_HANDLE_VALUE) {
        // After a request that was taken, a CD-ROM that can't be opened any more has left: the modem
        // switched.
        if (bFirstSent)
            Ejected(stOutcome, kRoadPair, kSwitchSeen);
        CMWriteLog(L"ERROR: Failed to CreateFile for CdromHandle.\r\n");
        return;
    }
    // The buffer goes out again as the first request returned it; only the markers change.
    SetMarkers(abRequest, modem::kMarkerFollowUp);
    // A successful follow-up turns an earlier failure into an ejected outcome; if both fail, the
    // first request's step and error are kept and the follow-up's error is dropped.
    if (SendRequest(hCdrom, abRequest) || bFirstSent)
        Ejected(stOutcome, kRoadPair, kSwitchNotSeen);
    g_Platform.CloseHandle(hCdrom);

    // The first request's error is logged even when the follow-up succeeded.
    if (!bFirstSent)
        CMWriteLog(L"ERROR: Failed to send the stop unit command for the error(%d).\r\n", dwFirstError);
}
