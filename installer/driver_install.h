#pragma once
// Driver packages into the driver store, and the device update that binds them to present devices.
#include <windows.h>
#include <string>
#include "install_ini.h"

// /Install: deletes the INF cache, then installs every INF entry in list order. Returns 0.
int InstallDriver();
// One entry: preinstall, then (unless NOUPDATE or no PIDVID) the device update. Returns the
// preinstall's result.
DWORD InstallDriverInf(INST_INF stInstINF);
// /Update and /UpdateMBN: the device update for every entry.
void Update();

// The name logged for an update's outcome.
std::wstring UpdateResultName(BOOL bOk, DWORD dwCode);
// Preinstall flags from an entry's WHQL and PREINST values.
DWORD PreinstallFlags(bool bWHQL, bool bPREINST);
