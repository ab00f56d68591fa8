#pragma once
// The test-signing certificate into the local machine's ROOT and TrustedPublisher stores, and out of
// them again.
#include <windows.h>
#include <wincrypt.h>

// Adds the one certificate the file holds to both stores; every failure is silent. Returns 1.
int InstallTestCertificate(const wchar_t* pszPath);

// Reads the one certificate a file holds, the way /Install takes it (DER, Base64 or a serialized
// certificate). False when the query fails (the last error says why); true with null when the file is
// something else (a list, a revocation list, a signed message). The caller frees the context.
bool ReadCertificateFile(const wchar_t* pszPath, PCCERT_CONTEXT& pCert);

// Takes the certificate with the thumbprint of the one in the file out of both stores, reporting each
// store's result. A missing file changes nothing. True when neither store holds the certificate
// afterwards (or there is none to remove), false when a copy is left or a store could not be read.
bool RemoveTestCertificate(const wchar_t* pszPath);
