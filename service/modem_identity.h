#pragma once
// What the service knows about the modem: its USB identities in the two modes, the marks of its
// virtual CD-ROM, the vendor markers of its eject requests and the host name of its web interface.
// Every identity test is a case-sensitive "contains". No Windows header: the name parsing that
// uses these also builds natively for fuzzing.

namespace modem {

// First mode: the composite device (or its mass-storage interface) of the modem.
inline constexpr char16_t kFirstModeVidPid[] = u"VID_3A9C&PID_B710";
// Vendor ID alone, and the SCSI vendor of the virtual CD-ROM, as seen in an arrival's instance ID.
inline constexpr char16_t kVendorId[] = u"VID_3A9C";
inline constexpr char16_t kVirtualVendor[] = u"VEN_VIRTUAL";
// Hardware part of the virtual CD-ROM's instance ID.
inline constexpr char16_t kVirtualCdrom[] = u"CDROM&VEN_VIRTUAL&PROD_CD-ROM";
// Network mode: interface 0 of the modem, its RNDIS network adapter.
inline constexpr char16_t kNetworkInterface[] = u"VID_3A9C&PID_B712&MI_00";
// After a resume: an arrival naming both of these is the network interface coming back.
inline constexpr char16_t kNetworkProductId[] = u"B712";
inline constexpr char16_t kVendorIdDigits[] = u"3A9C";
// Enumerator of the USB mass-storage devices under which the virtual CD-ROM appears.
inline constexpr char16_t kMassStorageEnumerator[] = u"USBSTOR";

// Markers (CDB bytes 2 and 3) of the START STOP UNIT requests the modem answers.
inline constexpr unsigned char kMarkerFirst[2] = {0x1B, 0xB1};
inline constexpr unsigned char kMarkerFlagged[2] = {0x1B, 0xC1};
inline constexpr unsigned char kMarkerFollowUp[2] = {0x00, 0x00};

} // namespace modem

// Host name of the modem's web interface on the network the modem provides.
#define DEVICE_WEB_HOST "kolvar.modem"
