#pragma once
// Turns the interface name of a device event (untrusted text) into the device's instance ID and
// decides what the service does with it. Self-contained and free of Windows headers, so that it
// also builds on Linux (where wchar_t has 4 bytes: the text type is char16_t throughout).
#include <cstddef>
#include <string>
#include <string_view>

namespace ifname {

// Longest interface name accepted; real names are a few hundred characters at most.
inline constexpr size_t kMaxNameChars = 1024;

// The characters before the first zero among the first maxChars (capped at kMaxNameChars).
// *terminated is false when no zero lies in that range; the view then holds the range.
std::u16string_view BoundedName(const char16_t* text, size_t maxChars, bool* terminated);

std::u16string ToUpperAscii(std::u16string_view text);
bool Contains(std::u16string_view text, std::u16string_view part);

enum class NameStatus { Ok, TooShort, NoHash };

// "\\?\usb#vid_..&pid_..#inst#{class}" -> "USB\VID_..&PID_..\INST": skips the four-character
// prefix, drops everything from the last '#', turns '#' into '\' and upper-cases (ASCII).
NameStatus InstanceIdFromName(std::u16string_view name, std::u16string* instanceId);

// Everything before the last '\' of an instance ID; false when there is none.
bool HardwarePartOf(std::u16string_view instanceId, std::u16string* hardwarePart);

// The modem's vendor ID or a virtual CD-ROM's vendor appears in the instance ID.
bool MayBeModem(std::u16string_view instanceId);

enum class Decision { None, EjectCdrom, LaunchBrowser };

// The CD-ROM test comes first; at most one action per event.
Decision DecideAction(std::u16string_view hardwarePart);

// An upper-cased interface name naming both the network product and the vendor.
bool NamesModemNetworkInterface(std::u16string_view upperName);

} // namespace ifname
