#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include "certificate.h"
#include "console_log.h"
#include "driver_test_support.h"
#include "error_text.h"
#include "on_wine.h"
#include "test_certificates.h"

using namespace testsupport;

namespace {
const std::wstring kExampleCert = FromUnixPath(EXAMPLES_DIR "/modemtest.cer");

// Counts copies of the example certificate in the named store through CertificateCopies; with
// remove set it also takes them out, which the zero asserted at the start of the first test relies
// on.
int CountInStore(const wchar_t* store, bool remove = false) {
    return CertificateCopies(kExampleCert, store, remove);
}

class Certificate : public ::testing::Test {
  protected:
    Certificate() {
        // Members are built before this body runs, so m_app already has SaveLog set to One and the
        // log is on; tests read it back with LogMessages.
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

// One install's stdout: for each store an "Added" line, then a "closed" line, ROOT first, each
// ending in CRLF.
const char kAllLines[] =
    "Added certificate to store:ROOT\r\nCert. store handle closed:ROOT\r\n"
    "Added certificate to store:TrustedPublisher\r\nCert. store handle closed:TrustedPublisher\r\n";

// Stands in for CertAddCertificateContextToStore and always fails with access denied, so no
// "Added" line is printed, although each store is still closed.
BOOL WINAPI RefuseAdd(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
// Fails to open ROOT only (compared case-insensitively) and hands every other store to the real
// CertOpenStore.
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
    // The function returns 1 here and for every other input in these tests, so its return value
    // does not tell success from failure.
    EXPECT_EQ(1, InstallTestCertificate(kExampleCert.c_str()));
    EXPECT_EQ(1, CountInStore(L"ROOT"));
    EXPECT_EQ(1, CountInStore(L"TrustedPublisher"));
    EXPECT_EQ(kAllLines, m_out.Text());

    EXPECT_EQ(1, InstallTestCertificate(kExampleCert.c_str()));
    // GE rather than EQ, so the second install may either keep one copy or add another.
    EXPECT_GE(CountInStore(L"ROOT"), 1);
    EXPECT_EQ(std::string(kAllLines) + kAllLines, m_out.Text());
    const std::vector<std::string> log = LogMessages(m_app.LogFile());
    // Two installs of four lines each give 8; each log line starts with the function name and
    // carries the console text inside the parentheses.
    ASSERT_EQ(8u, log.size());
    EXPECT_EQ(0u, log[0].find("InstallTestCertificate("));
    EXPECT_NE(std::string::npos, log[0].find(") Added certificate to store:ROOT)"));
    EXPECT_NE(std::string::npos, log[3].find(") Cert. store handle closed:TrustedPublisher)"));
}

// A file with junk, an empty file and a missing file all print nothing, add nothing and trace
// nothing, so no log file appears.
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

    // Resets the table so that only the open fault applies to the second run.
    g_Platform = m_scope.saved;
    g_Platform.CertOpenStore = NoRootStore;
    // A fresh capture, so only the second run's text is compared.
    StdoutCapture out;
    InstallTestCertificate(kExampleCert.c_str());
    EXPECT_EQ("Added certificate to store:TrustedPublisher\r\nCert. store handle closed:TrustedPublisher\r\n",
              out.Text());
    EXPECT_EQ(0, CountInStore(L"ROOT"));
    EXPECT_EQ(1, CountInStore(L"TrustedPublisher"));
}

// --- Removal by thumbprint -------------------------------------------------------------------------

namespace {
// SHA-1 thumbprint of the example certificate, in the upper-case hex that StandInDelete produces.
const char kThumbprint[] = "2260BE13679D633D9A6007A5477412BC9B52AFC0";

// CertDeleteCertificateFromStore as Windows documents it: the certificate leaves the store it was
// found in, and the context is freed whatever the answer. Wine's machine stores answer success but
// keep it, so the table gets this stand-in; the other behaviours are the failures a store can give.
enum class DELETE_AS { Documented, KeepsIt, Refuses };
DELETE_AS g_deleteAs = DELETE_AS::Documented;
std::wstring g_lastWritableStore; // the store the code opened for writing last
std::vector<std::wstring> g_deletedFrom;
std::vector<std::string> g_deletedThumbprints;

// Remembers the last store opened without the read-only flag; StandInDelete treats it as the store
// the delete acts on.
HCERTSTORE WINAPI RecordingOpenStore(LPCSTR provider, DWORD enc, HCRYPTPROV_LEGACY prov, DWORD flags,
                                     const void* para) {
    if (!(flags & CERT_STORE_READONLY_FLAG))
        g_lastWritableStore = static_cast<const wchar_t*>(para);
    return CertOpenStore(provider, enc, prov, flags, para);
}

// Reads the 20-byte SHA-1 into 40 hex digits plus a NUL; each snprintf writes two digits and a
// NUL, which the next call overwrites.
BOOL WINAPI StandInDelete(PCCERT_CONTEXT pCert) {
    BYTE hash[20] = {};
    DWORD size = sizeof(hash);
    CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, hash, &size);
    char hex[41] = {};
    for (DWORD i = 0; i < size && i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02X", hash[i]);
    g_deletedThumbprints.push_back(hex);
    g_deletedFrom.push_back(g_lastWritableStore);
    // Freed before the switch, so every outcome frees the context, as the documented API does.
    CertFreeCertificateContext(pCert);
    switch (g_deleteAs) {
    case DELETE_AS::Documented:
        // Documented: removes the copies from the last writable store, so the success answer is
        // true.
        CertificateCopies(kExampleCert, g_lastWritableStore.c_str(), true);
        return TRUE;
    case DELETE_AS::KeepsIt:
        return TRUE;
    case DELETE_AS::Refuses:
        break;
    }
    // Refuses: fails with access denied and leaves the store unchanged.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// Like NoRootStore but fails with access denied, and other stores still go through the recorder.
HCERTSTORE WINAPI DeniedRootStore(LPCSTR provider, DWORD enc, HCRYPTPROV_LEGACY prov, DWORD flags,
                                  const void* para) {
    if (lstrcmpiW(static_cast<const wchar_t*>(para), L"ROOT") == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return RecordingOpenStore(provider, enc, prov, flags, para);
}

class CertificateRemoval : public Certificate {
  protected:
    CertificateRemoval() {
        RecordConsole();
        g_Platform.CertOpenStore = RecordingOpenStore;
        g_Platform.CertDeleteCertificateFromStore = StandInDelete;
        g_deleteAs = DELETE_AS::Documented;
        g_deletedFrom.clear();
        g_deletedThumbprints.clear();
    }
    // ASSERT inside a void helper returns from Put only, not from the test.
    void Put(bool inRoot, bool inPublisher) {
        if (inRoot) {
            ASSERT_TRUE(AddCertificate(kExampleCert, L"ROOT"));
        }
        if (inPublisher) {
            ASSERT_TRUE(AddCertificate(kExampleCert, L"TrustedPublisher"));
        }
    }
    // Removes with the example certificate and gives the console as "colour|text" lines.
    std::vector<std::string> Remove(const std::wstring& path, bool& bGone) {
        // Cleared first so that only this removal's lines are returned.
        RecordedConsole().clear();
        bGone = RemoveTestCertificate(path.c_str());
        std::vector<std::string> lines;
        for (const std::wstring& l : RecordedConsole())
            lines.push_back(Utf8(l));
        return lines;
    }
    std::string Head(const std::wstring& path = kExampleCert) const {
        return "Certificate '" + Utf8(path) + "': ";
    }
};

// Builds message, system text and the code as 8 hex digits, e.g. ERROR_ACCESS_DENIED ends in
// "(0x00000005)".
std::string ErrorLine(const char* text, DWORD code) {
    char sz[16];
    snprintf(sz, sizeof(sz), "(0x%08lx)", static_cast<unsigned long>(code));
    return text + Utf8(ErrorText(code)) + sz;
}
} // namespace

TEST_F(CertificateRemoval, EachStoreLosesTheCertificateByThumbprintAndSaysSo) {
    // The number before '|' is the colour PrintConsole was given; the thumbprint line comes first
    // in every case.
    const std::string head = "11|" + Head() + "thumbprint " + kThumbprint;
    const std::string denied = Utf8(ErrorText(ERROR_ACCESS_DENIED)) + "(0x00000005)";
    const struct {
        const char* name;
        bool inRoot, inPublisher;
        DELETE_AS deleteAs;
        std::vector<std::string> lines; // after the thumbprint line
        bool gone;
        int leftInRoot, leftInPublisher;
    } cases[] = {
        {"in both stores",
         true,
         true,
         DELETE_AS::Documented,
         {"10|Removed certificate from store:ROOT", "10|Removed certificate from store:TrustedPublisher"},
         true,
         0,
         0},
        {"only in TrustedPublisher",
         false,
         true,
         DELETE_AS::Documented,
         {"11|Certificate not in ROOT", "10|Removed certificate from store:TrustedPublisher"},
         true,
         0,
         0},
        {"in neither store",
         false,
         false,
         DELETE_AS::Documented,
         {"11|Certificate not in ROOT", "11|Certificate not in TrustedPublisher"},
         true,
         0,
         0},
        {"a delete that answers success but keeps it",
         true,
         true,
         DELETE_AS::KeepsIt,
         {"12|Certificate still in ROOT after its removal",
          "12|Certificate still in TrustedPublisher after its removal"},
         false,
         1,
         1},
        {"a refused delete, and the other store still tried",
         true,
         true,
         DELETE_AS::Refuses,
         {"12|Certificate not removed from ROOT: " + denied,
          "12|Certificate not removed from TrustedPublisher: " + denied},
         false,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case empties both stores first, so no case sees copies left behind by the one
        // before it.
        CountInStore(L"ROOT", true);
        CountInStore(L"TrustedPublisher", true);
        Put(c.inRoot, c.inPublisher);
        g_deleteAs = c.deleteAs;
        g_deletedFrom.clear();
        g_deletedThumbprints.clear();
        bool bGone = false;
        std::vector<std::string> expected{head};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(expected, Remove(kExampleCert, bGone));
        EXPECT_EQ(c.gone, bGone);
        EXPECT_EQ(c.leftInRoot, CountInStore(L"ROOT"));
        EXPECT_EQ(c.leftInPublisher, CountInStore(L"TrustedPublisher"));
        // Only our certificate is deleted, once from each store that held it.
        std::vector<std::wstring> from;
        if (c.inRoot)
            from.push_back(L"ROOT");
        if (c.inPublisher)
            from.push_back(L"TrustedPublisher");
        // A store that did not hold the certificate is never deleted from, and the order is ROOT
        // then TrustedPublisher.
        EXPECT_EQ(from, g_deletedFrom);
        for (const std::string& t : g_deletedThumbprints)
            EXPECT_EQ(kThumbprint, t);
    }
    // The log's last line comes from the last case, the refused delete, where TrustedPublisher
    // fails last.
    const std::vector<std::string> log = LogMessages(m_app.LogFile());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(0u, log.back().find("RemoveTestCertificate(")) << log.back();
    EXPECT_NE(std::string::npos, log.back().find(") Certificate not removed from TrustedPublisher: "));
}

// A missing file or missing folder counts as removed ("nothing shipped"), a file that is no
// certificate counts as not removed, and no store is opened in any case.
TEST_F(CertificateRemoval, NoFileOrNoCertificateChangesNothing) {
    Put(true, true);
    const std::wstring garbage = m_dir / L"garbage.cer";
    WriteBytes(garbage, "this is not a certificate");
    const std::wstring missing = m_dir / L"modemtest.cer";
    const std::wstring noFolder = m_dir / L"gone\\modemtest.cer";
    const struct {
        std::wstring path;
        std::string line;
        bool gone;
    } cases[] = {
        {missing, "11|" + Head(missing) + "no test certificate shipped, nothing removed", true},
        {noFolder, "11|" + Head(noFolder) + "no test certificate shipped, nothing removed", true},
        {garbage, "12|" + Head(garbage) + "not a certificate: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.path));
        g_lastWritableStore.clear();
        // Preset to the opposite answer, so the check proves Remove wrote it.
        bool bGone = !c.gone;
        const std::vector<std::string> lines = Remove(c.path, bGone);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find(c.line)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(", nothing removed")) << lines[0];
        EXPECT_EQ(c.gone, bGone);
        // Cleared before the call, so an empty value shows that no store was opened for writing.
        EXPECT_EQ(L"", g_lastWritableStore) << "no store opened";
        EXPECT_TRUE(g_deletedFrom.empty());
    }
    EXPECT_EQ(1, CountInStore(L"ROOT"));
    EXPECT_EQ(1, CountInStore(L"TrustedPublisher"));
}

// A denied ROOT gives an error line, yet TrustedPublisher is still emptied; bGone is false because
// ROOT keeps its copy.
TEST_F(CertificateRemoval, AStoreThatCannotBeOpenedFailsOnlyItself) {
    Put(true, true);
    g_Platform.CertOpenStore = DeniedRootStore;
    bool bGone = true;
    EXPECT_EQ((std::vector<std::string>{
                  "11|" + Head() + "thumbprint " + kThumbprint,
                  "12|" + ErrorLine("Certificate store ROOT not opened: ", ERROR_ACCESS_DENIED),
                  "10|Removed certificate from store:TrustedPublisher"}),
              Remove(kExampleCert, bGone));
    EXPECT_FALSE(bGone);
    EXPECT_EQ(1, CountInStore(L"ROOT"));
    EXPECT_EQ(0, CountInStore(L"TrustedPublisher"));

    // A store that does not exist holds nothing of ours (Windows always has both; a fresh Wine prefix
    // lacks TrustedPublisher until it is made).
    g_Platform.CertOpenStore = NoRootStore;
    EXPECT_EQ((std::vector<std::string>{"11|" + Head() + "thumbprint " + kThumbprint,
                                        "11|Certificate not in ROOT (no such store)",
                                        "11|Certificate not in TrustedPublisher"}),
              Remove(kExampleCert, bGone));
    EXPECT_TRUE(bGone);
}

// The system's own delete on the machine stores: Windows takes the certificate out; Wine answers
// success and keeps it, which the removal must not report as done.
TEST_F(CertificateRemoval, TheSystemsOwnDeleteIsCheckedNotTrusted) {
    // Uses the real table so that the system's own delete runs; RecordConsole is called again
    // after the reset, as the constructor did.
    g_Platform = m_scope.saved;
    RecordConsole();
    Put(true, true);
    bool bGone = false;
    const std::vector<std::string> lines = Remove(kExampleCert, bGone);
    // WineDiffers chooses between the Wine result and the Windows result.
    if (WineDiffers("CertDeleteCertificateFromStore on the machine's ROOT and TrustedPublisher stores "
                    "reports success, but the certificate stays")) {
        EXPECT_EQ((std::vector<std::string>{"11|" + Head() + "thumbprint " + kThumbprint,
                                            "12|Certificate still in ROOT after its removal",
                                            "12|Certificate still in TrustedPublisher after its removal"}),
                  lines);
        EXPECT_FALSE(bGone);
        EXPECT_EQ(1, CountInStore(L"ROOT"));
    } else {
        EXPECT_EQ((std::vector<std::string>{"11|" + Head() + "thumbprint " + kThumbprint,
                                            "10|Removed certificate from store:ROOT",
                                            "10|Removed certificate from store:TrustedPublisher"}),
                  lines);
        EXPECT_TRUE(bGone);
        EXPECT_EQ(0, CountInStore(L"ROOT"));
        EXPECT_EQ(0, CountInStore(L"TrustedPublisher"));
    }
}
