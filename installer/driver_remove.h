#pragma once
// Driver packages out of the driver store, and device entries off the machine.
#include <windows.h>
#include <string_view>
#include "install_ini.h"

// Uninstalls every INF entry's package from the driver store. Returns 0.
int UninstallDriver();
// Removes, under the entry's enumerator, every device whose first hardware ID contains its pattern.
// Returns 1 when the device list can't be opened or the walk ends with code 0, else 0.
int RemoveDriver(DEV_PVGUID stDev);
// RemoveDriver's rule, which /Status shows too: the first string of a device's hardware ID list
// (strings separated by nulls) contains the pattern, A-Z case ignored.
bool RemoveDriverMatches(std::u16string_view csHardwareIds, std::u16string_view csPattern);
// RemoveDriver for every removal entry.
void RemoveRegistry();
