#pragma once
// The service's log and its small system helpers: the FirstTimeReboot flag under the brand key.
#include <windows.h>

// Log handle: empty at start and never opened by the service itself, so the log is off unless
// someone (a test, a diagnostic build) sets it. A set handle is closed at process exit.
extern HANDLE g_hLogFile;

// Appends one formatted message (at most 511 characters; longer ones are cut) as UTF-16LE.
void CMWriteLog(const wchar_t* format, ...);

// 1: 32-bit Windows, 2: 64-bit Windows, 0: unknown processor architecture, -1: version query failed.
int CMGetOSBits();

// Value of FirstTimeReboot under the brand key; 0 when the key or the value is missing.
DWORD CMRegistryGetFlag();

// Deletes FirstTimeReboot under the brand key; always 1.
int CMRegistryDeleteFlag();

// The brand key that the two registry helpers use, chosen from CMGetOSBits.
const wchar_t* CMBrandKeyPath();
