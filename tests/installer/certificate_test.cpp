#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include "certificate.h"
#include "console_log.h"
#include "driver_test_support.h"
#include "test_certificates.h"

using namespace testsupport;

namespace {
const std::wstring kExampleCert = FromUnixPath(EXAMPLES_DIR "/modemtest.cer");

int CountInStore(const wchar_t* store, bool remove = false) {
    return CertificateCopies(kExampleCert, store, remove);
}

class Certificate : public ::testing::Test {
  protected:
    Certificate() {
        g_TraceLog.Init(m_app.Name().c_str());
        CountInStore(L"ROOT", true);
        CountInStore(L"TrustedPublisher", true);
    }
    ~Certificate() override {
        CountInStore(L"ROOT", true);
        CountInStore(L"TrustedPublisher", true);
    }
    AppFixture m_app{AppFixture::SaveLog::One};
    StdoutCapture m_out;
    PlatformScope m_scope;
    TempDir m_dir;
};

const char kAllLines[] =
    "Added certificate to store:ROOT\r\nCert. store handle closed:ROOT\r\n"
    "Added certificate to store:TrustedPublisher\r\nCert. store handle closed:TrustedPublisher\r\n";

BOOL WINAPI RefuseAdd(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
HCERTSTORE WINAPI NoRootStore(LPCSTR provider, DWORD enc, HCRYPTPROV_LEGACY prov, DWORD flags,
                              const void* para) {
    if (lstrcmpiW(static_cast<const wchar_t*>(para), L"ROOT") == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return CertOpenStore(provider, enc, prov, flags, para);
}
} // namespace

TEST_F(Certificate, AddedToBothMachineStoresEveryTime) {
    ASSERT_EQ(0, CountInStore(L"ROOT"));
    EXPECT_EQ(1, InstallTestCertificate(kExampleCert.c_str()));
    EXPECT_EQ(1, CountInStore(L"ROOT"));
    EXPECT_EQ(1, CountInStore(L"TrustedPublisher"));
    EXPECT_EQ(kAllLines, m_out.Text());

    EXPECT_EQ(1, InstallTestCertificate(kExampleCert.c_str()));
    EXPECT_GE(CountInStore(L"ROOT"), 1);
    EXPECT_EQ(std::string(kAllLines) + kAllLines, m_out.Text());
    const std::vector<std::string> log = LogMessages(m_app.LogFile());
    ASSERT_EQ(8u, log.size());
    EXPECT_EQ(0u, log[0].find("InstallTestCertificate("));
    EXPECT_NE(std::string::npos, log[0].find(") Added certificate to store:ROOT)"));
    EXPECT_NE(std::string::npos, log[3].find(") Cert. store handle closed:TrustedPublisher)"));
}

TEST_F(Certificate, FilesThatAreNoSingleCertificateWriteNothing) {
    const std::wstring garbage = m_dir / L"garbage.cer";
    WriteBytes(garbage, "this is not a certificate");
    const std::wstring empty = m_dir / L"empty.cer";
    WriteBytes(empty, "");
    const std::wstring missing = m_dir / L"missing.cer";
    for (const std::wstring& path : {garbage, empty, missing})
        EXPECT_EQ(1, InstallTestCertificate(path.c_str())) << Utf8(path);
    EXPECT_EQ("", m_out.Text());
    EXPECT_EQ(0, CountInStore(L"ROOT"));
    EXPECT_FALSE(Exists(m_app.LogFile()));
}

TEST_F(Certificate, ARefusingOrMissingStoreOnlySkipsItsOwnLines) {
    g_Platform.CertAddCertificateContextToStore = RefuseAdd;
    InstallTestCertificate(kExampleCert.c_str());
    EXPECT_EQ("Cert. store handle closed:ROOT\r\nCert. store handle closed:TrustedPublisher\r\n",
              m_out.Text());
    EXPECT_EQ(0, CountInStore(L"ROOT"));

    g_Platform = m_scope.saved;
    g_Platform.CertOpenStore = NoRootStore;
    StdoutCapture out;
    InstallTestCertificate(kExampleCert.c_str());
    EXPECT_EQ("Added certificate to store:TrustedPublisher\r\nCert. store handle closed:TrustedPublisher\r\n",
              out.Text());
    EXPECT_EQ(0, CountInStore(L"ROOT"));
    EXPECT_EQ(1, CountInStore(L"TrustedPublisher"));
}
