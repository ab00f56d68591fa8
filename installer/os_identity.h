#pragma once
// Windows version, edition and processor-width codes of the running system (only logged).
#include "os_classify.h"

extern int g_nOsVer;
extern int g_nOsProduct;
extern int g_nBits;

// Queries the system and classifies it; false when no version data or registry fallback was had.
bool GetOsIdentity(int& nOsVer, int& nOsProduct, int& nBits);

// The facts the classification needs, as this system reports them; false when no version query worked.
bool QueryOsFacts(OS_FACTS& facts);
