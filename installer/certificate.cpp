/*
 * Installs a certificate file into the local machine's ROOT and TrustedPublisher system stores,
 * and takes it out again by its SHA-1 thumbprint. Both directions read the file through
 * ReadCertificateFile, which yields a context only for a single certificate. Installing reports
 * only successes and returns 1 on every path. Removal reports each store's result on the console
 * and in the trace log through Say. After a delete it reopens the store read-only through
 * StoreHolds to confirm the certificate is gone.
 */
#include "certificate.h"
#include <wincrypt.h>
#include <string>
#include "console_log.h"
#include "error_text.h"
#include "platform.h"

namespace {
const wchar_t kOp[] = L"InstallTestCertificate";

void AddToStore(PCCERT_CONTEXT pCert, const wchar_t* pszStore) {
    // A store that can't be opened gets no copy and no message.
    HCERTSTORE hStore =
        g_Platform.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, pszStore);
    if (hStore == nullptr)
        return;
    // CERT_STORE_ADD_ALWAYS adds a new copy without looking for a matching certificate already in
    // the store.
    if (g_Platform.CertAddCertificateContextToStore(hStore, pCert, CERT_STORE_ADD_ALWAYS, nullptr)) {
        g_TraceLog.Trace(L"%s(%d) Added certificate to store:%s)", kOp, __LINE__, pszStore);
        PrintConsole(COLOR_GREEN, L"Added certificate to store:%s\r\n", pszStore);
    }
    if (g_Platform.CertCloseStore(hStore, 0)) {
        g_TraceLog.Trace(L"%s(%d) Cert. store handle closed:%s)", kOp, __LINE__, pszStore);
        PrintConsole(COLOR_GREEN, L"Cert. store handle closed:%s\r\n", pszStore);
    }
}

// Releases whatever context the query gave back for a content that is not one certificate.
void FreeOtherContext(DWORD dwContentType, const void* pContext) {
    // CTL and CRL contexts each need their own free call; any other content type gets nothing
    // freed here.
    switch (dwContentType) {
    case CERT_QUERY_CONTENT_CTL:
    case CERT_QUERY_CONTENT_SERIALIZED_CTL:
        g_Platform.CertFreeCTLContext(static_cast<PCCTL_CONTEXT>(pContext));
        break;
    case CERT_QUERY_CONTENT_CRL:
    case CERT_QUERY_CONTENT_SERIALIZED_CRL:
        g_Platform.CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(pContext));
        break;
    default:
        break;
    }
}
} // namespace

bool ReadCertificateFile(const wchar_t* pszPath, PCCERT_CONTEXT& pCert) {
    // Cleared first, so every false return and every non-certificate result leaves the caller with
    // null.
    pCert = nullptr;
    DWORD dwContentType = 0;
    const void* pContext = nullptr;
    // Any content type and format is accepted; the type found comes back in dwContentType and its
    // context in pContext.
    if (!g_Platform.CryptQueryObject(CERT_QUERY_OBJECT_FILE, pszPath, CERT_QUERY_CONTENT_FLAG_ALL,
                                     CERT_QUERY_FORMAT_FLAG_ALL, 0, nullptr, &dwContentType, nullptr, nullptr,
                                     nullptr, &pContext))
        return false;
    // Only a single certificate goes to the stores; a list, a revocation list or a signed message
    // yields no certificate context.
    if (dwContentType != CERT_QUERY_CONTENT_CERT && dwContentType != CERT_QUERY_CONTENT_SERIALIZED_CERT) {
        if (pContext != nullptr)
            FreeOtherContext(dwContentType, pContext);
        return true;
    }
    pCert = static_cast<PCCERT_CONTEXT>(pContext);
    return true;
}

int InstallTestCertificate(const wchar_t* pszPath) {
    PCCERT_CONTEXT pCert = nullptr;
    // A file holding something other than one certificate ends here like an unreadable one,
    // without any message.
    if (!ReadCertificateFile(pszPath, pCert) || pCert == nullptr)
        return 1;
    AddToStore(pCert, L"ROOT");
    AddToStore(pCert, L"TrustedPublisher");
    // Freed only after both stores have had their copy added.
    g_Platform.CertFreeCertificateContext(pCert);
    return 1;
}

// --- Removal -------------------------------------------------------------------------------------

namespace {
const wchar_t kRemoveOp[] = L"RemoveTestCertificate";

// One result line, on both channels.
void Say(WORD wColor, int nLine, const std::wstring& csText) {
    PrintConsole(wColor, L"%s\r\n", csText.c_str());
    g_TraceLog.Trace(L"%s(%d) %s", kRemoveOp, nLine, csText.c_str());
}

std::wstring Failure(DWORD dwCode) {
    wchar_t szCode[16] = {};
    // Appends the code in hex after its text: for code 5, ErrorText(5) followed by "(0x00000005)",
    // whose 12 characters fit the 16-character buffer.
    _snwprintf_s(szCode, std::size(szCode), _TRUNCATE, L"(0x%08x)", static_cast<unsigned>(dwCode));
    return ErrorText(dwCode) + szCode;
}

HCERTSTORE OpenMachineStore(const wchar_t* pszStore, DWORD dwMoreFlags) {
    // CERT_STORE_OPEN_EXISTING_FLAG makes an absent store fail the open instead of being created;
    // callers take ERROR_FILE_NOT_FOUND as such a store holding nothing.
    return g_Platform.CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | dwMoreFlags, pszStore);
}

// Whether a freshly opened store still holds the certificate: Yes, No, or not known (the error set).
enum class HOLDS { Yes, No, NotKnown };
// dwError is written on each path that returns No or NotKnown, and left as it was on Yes. Only
// ERROR_FILE_NOT_FOUND from the open and CRYPT_E_NOT_FOUND from the search count as the
// certificate being absent.
HOLDS StoreHolds(const wchar_t* pszStore, const CRYPT_HASH_BLOB& stThumbprint, DWORD& dwError) {
    HCERTSTORE hStore = OpenMachineStore(pszStore, CERT_STORE_READONLY_FLAG);
    if (hStore == nullptr) {
        dwError = GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND ? HOLDS::No : HOLDS::NotKnown;
    }
    HOLDS eHolds = HOLDS::Yes;
    PCCERT_CONTEXT pFound = g_Platform.CertFindCertificateInStore(
        hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &stThumbprint, nullptr);
    if (pFound != nullptr) {
        g_Platform.CertFreeCertificateContext(pFound);
    } else {
        dwError = GetLastError();
        eHolds = dwError == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? HOLDS::No : HOLDS::NotKnown;
    }
    g_Platform.CertCloseStore(hStore, 0);
    return eHolds;
}

// Takes the certificate out of one store; true when the store does not hold it afterwards.
bool RemoveFromStore(const wchar_t* pszStore, const CRYPT_HASH_BLOB& stThumbprint) {
    const std::wstring csStore = pszStore;
    HCERTSTORE hStore = OpenMachineStore(pszStore, 0);
    if (hStore == nullptr) {
        const DWORD dwCode = GetLastError();
        // A store that does not exist holds nothing of ours.
        if (dwCode == ERROR_FILE_NOT_FOUND) {
            Say(COLOR_CYAN, __LINE__, L"Certificate not in " + csStore + L" (no such store)");
            return true;
        }
        Say(COLOR_RED, __LINE__, L"Certificate store " + csStore + L" not opened: " + Failure(dwCode));
        return false;
    }
    PCCERT_CONTEXT pFound = g_Platform.CertFindCertificateInStore(
        hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &stThumbprint, nullptr);
    if (pFound == nullptr) {
        // Read before CertCloseStore, which could overwrite the thread's last error.
        const DWORD dwCode = GetLastError();
        g_Platform.CertCloseStore(hStore, 0);
        if (dwCode == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
            Say(COLOR_CYAN, __LINE__, L"Certificate not in " + csStore);
            return true;
        }
        Say(COLOR_RED, __LINE__, L"Certificate store " + csStore + L" not searched: " + Failure(dwCode));
        return false;
    }
    // The delete frees the context it is given, whatever its answer.
    const BOOL bDeleted = g_Platform.CertDeleteCertificateFromStore(pFound);
    // Taken before the close for the same reason as the search's error above.
    const DWORD dwDelete = GetLastError();
    g_Platform.CertCloseStore(hStore, 0);
    if (!bDeleted) {
        Say(COLOR_RED, __LINE__, L"Certificate not removed from " + csStore + L": " + Failure(dwDelete));
        return false;
    }
    // The delete's answer alone is not trusted: a store that reports success but keeps the certificate
    // would leave a trusted test root behind unnoticed. The store is opened again and searched.
    DWORD dwCheck = ERROR_SUCCESS;
    // Only HOLDS::No counts as removed. NotKnown drops out of the switch to the report below it,
    // carrying dwCheck from the second search.
    switch (StoreHolds(pszStore, stThumbprint, dwCheck)) {
    case HOLDS::No:
        Say(COLOR_GREEN, __LINE__, L"Removed certificate from store:" + csStore);
        return true;
    case HOLDS::Yes:
        Say(COLOR_RED, __LINE__, L"Certificate still in " + csStore + L" after its removal");
        return false;
    case HOLDS::NotKnown:
        break;
    }
    Say(COLOR_RED, __LINE__,
        L"Certificate removed from " + csStore + L", store not searched again: " + Failure(dwCheck));
    return false;
}
} // namespace

bool RemoveTestCertificate(const wchar_t* pszPath) {
    const std::wstring csHead = L"Certificate '" + std::wstring(pszPath) + L"': ";
    // The certificate query can't tell a missing file from one that is not a certificate.
    if (g_Platform.GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwCode = GetLastError();
        if (dwCode == ERROR_FILE_NOT_FOUND || dwCode == ERROR_PATH_NOT_FOUND) {
            // Production-signed drivers come without one; then nothing of ours is in the stores.
            Say(COLOR_CYAN, __LINE__, csHead + L"no test certificate shipped, nothing removed");
            return true;
        }
        Say(COLOR_RED, __LINE__, csHead + L"not readable: " + Failure(dwCode) + L", nothing removed");
        return false;
    }
    PCCERT_CONTEXT pCert = nullptr;
    // A file that exists but that the query rejects ends here; ReadCertificateFile leaves the
    // query's reason in the last error.
    if (!ReadCertificateFile(pszPath, pCert)) {
        Say(COLOR_RED, __LINE__,
            csHead + L"not a certificate: " + Failure(GetLastError()) + L", nothing removed");
        return false;
    }
    // True with no context means the content was recognised but is not one certificate, so there
    // is no thumbprint to search for.
    if (pCert == nullptr) {
        Say(COLOR_RED, __LINE__, csHead + L"not a certificate, nothing removed");
        return false;
    }
    // A SHA-1 thumbprint is 20 bytes. Any other returned size counts as unreadable, and is
    // reported as ERROR_INVALID_DATA when the call itself succeeded.
    BYTE abHash[20] = {};
    DWORD cbHash = sizeof(abHash);
    const bool bHash =
        g_Platform.CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, abHash, &cbHash) != FALSE;
    // Taken before the free, so the reported reason is the property call's.
    const DWORD dwHash = GetLastError();
    // Only the thumbprint bytes are needed from here on, so the context is released before the
    // searches.
    g_Platform.CertFreeCertificateContext(pCert);
    if (!bHash || cbHash != sizeof(abHash)) {
        Say(COLOR_RED, __LINE__,
            csHead + L"thumbprint not readable: " + Failure(bHash ? ERROR_INVALID_DATA : dwHash) +
                L", nothing removed");
        return false;
    }
    wchar_t szHex[2 * sizeof(abHash) + 1] = {};
    // Each byte becomes two uppercase hex digits at position 2*i. A size of 3 leaves room for the
    // terminator, which the next byte overwrites. For example, byte 0x0A at i = 1 writes "0A" into
    // szHex[2] and szHex[3]; 20 bytes fill 40 characters plus the final null.
    for (DWORD i = 0; i < cbHash; ++i)
        _snwprintf_s(szHex + 2 * i, 3, _TRUNCATE, L"%02X", abHash[i]);
    Say(COLOR_CYAN, __LINE__, csHead + L"thumbprint " + szHex);
    const CRYPT_HASH_BLOB stThumbprint = {cbHash, abHash};
    // Both removals are stored in named results first, so the TrustedPublisher store is tried even
    // when ROOT fails; a direct && would skip it.
    const bool bRoot = RemoveFromStore(L"ROOT", stThumbprint);
    const bool bPublisher = RemoveFromStore(L"TrustedPublisher", stThumbprint);
    return bRoot && bPublisher;
}
