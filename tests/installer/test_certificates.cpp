/*
 * Counts, removes and adds copies of a certificate file in a local-machine system store through
 * CryptoAPI. The file's DER bytes become a certificate context, and the store search matches it
 * with CERT_FIND_EXISTING. Removal deletes through the store; where WineDiffers reports that store
 * deletion does not hold, it deletes the certificate's registry key instead.
 */
#include "test_certificates.h"
#include <windows.h>
#include <wincrypt.h>
#include "on_wine.h"
#include "test_support.h"

namespace testsupport {
int CertificateCopies(const std::wstring& certFile, const wchar_t* store, bool remove) {
    const std::string der = ReadBytes(certFile);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    // A missing, empty or unparsable file gives -1; a store that cannot be opened gives 0.
    if (cert == nullptr)
        return -1;
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
    int n = 0;
    PCCERT_CONTEXT p = nullptr;
    // Passing the previous context continues the search and frees that context, and the loop ends
    // with p null.
    while (h != nullptr &&
           (p = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, p)) != nullptr)
        ++n;
    if (remove && h != nullptr &&
        !WineDiffers("CertDeleteCertificateFromStore on the machine's ROOT and TrustedPublisher stores "
                     "reports success, but the certificate stays")) {
        // Each deletion searches again from the start, because deleting frees the context, and the
        // loop stops after n deletions.
        for (int i = 0; i < n && (p = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                 cert, nullptr)) != nullptr;
             ++i)
            CertDeleteCertificateFromStore(p);
    } else if (remove) {
        // The machine's system stores keep each certificate under its SHA-1 thumbprint in the
        // registry: the key goes.
        BYTE hash[20] = {};
        DWORD size = sizeof(hash);
        CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size);
        wchar_t hex[41] = {};
        // Two uppercase hex digits per hash byte, e.g. the bytes 0A FF give "0AFF"; 20 bytes fill
        // 40 characters.
        for (DWORD i = 0; i < size && i < 20; ++i)
            _snwprintf_s(hex + 2 * i, 3, _TRUNCATE, L"%02X", hash[i]);
        const std::wstring key =
            std::wstring(L"Software\\Microsoft\\SystemCertificates\\") + store + L"\\Certificates\\" + hex;
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0);
    }
    if (h != nullptr)
        CertCloseStore(h, 0);
    CertFreeCertificateContext(cert);
    return n;
}

bool AddCertificate(const std::wstring& certFile, const wchar_t* store) {
    const std::string der = ReadBytes(certFile);
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
    if (h == nullptr)
        return false;
    // REPLACE_EXISTING keeps a single copy when the same certificate is added twice.
    const BOOL ok = CertAddEncodedCertificateToStore(
        h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(h, 0);
    return ok != FALSE;
}
} // namespace testsupport
