#pragma once
// The test-signing certificate into the local machine's ROOT and TrustedPublisher stores.
#include <windows.h>
#include <wincrypt.h>

// Adds the one certificate the file holds to both stores; every failure is silent. Returns 1.
int InstallTestCertificate(const wchar_t* pszPath);

// Reads the one certificate a file holds, the way /Install takes it (DER, Base64 or a serialized
// certificate). False when the query fails (the last error says why); true with null when the file is
// something else (a list, a revocation list, a signed message). The caller frees the context.
bool ReadCertificateFile(const wchar_t* pszPath, PCCERT_CONTEXT& pCert);
