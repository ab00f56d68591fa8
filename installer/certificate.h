#pragma once
// The test-signing certificate into the local machine's ROOT and TrustedPublisher stores.
#include <windows.h>

// Adds the one certificate the file holds to both stores; every failure is silent. Returns 1.
int InstallTestCertificate(const wchar_t* pszPath);
