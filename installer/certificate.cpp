#include "certificate.h"
#include <wincrypt.h>
#include "console_log.h"
#include "platform.h"

namespace {
const wchar_t kOp[] = L"InstallTestCertificate";

void AddToStore(PCCERT_CONTEXT pCert, const wchar_t* pszStore) {
    HCERTSTORE hStore =
        g_Platform.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, pszStore);
    if (hStore == nullptr)
        return;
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
    pCert = nullptr;
    DWORD dwContentType = 0;
    const void* pContext = nullptr;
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
    if (!ReadCertificateFile(pszPath, pCert) || pCert == nullptr)
        return 1;
    AddToStore(pCert, L"ROOT");
    AddToStore(pCert, L"TrustedPublisher");
    g_Platform.CertFreeCertificateContext(pCert);
    return 1;
}
