#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <regex>
#include "halvoren_runner.h"
#include "on_wine.h"
#include "test_certificates.h"
#include "test_devices.h"

using namespace testsupport;

namespace {
std::wstring Tag() {
    return Unique(L"E2E");
}

// The search resumes one past each hit, so overlapping matches count: "aa" in "aaaa" gives 3. An
// empty pattern gives text.size() + 1.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Published INF copies in the store whose text contains the marker; deleted with remove.
size_t StoreCopies(const std::string& marker, bool remove = false) {
    // The size is taken from the list found before any deletion, so with remove set the result is
    // how many copies there were, not how many are left.
    const std::vector<std::wstring> copies =
        PublishedInfs([&](const std::string& content) { return content.find(marker) != std::string::npos; });
    for (const std::wstring& path : copies) {
        if (remove)
            DeleteFileW(path.c_str());
    }
    return copies.size();
}

// The example package with its hardware ID replaced by one of the test's own.
std::string ExampleInf(const std::wstring& hardwareId) {
    // The doubled backslash in the raw regex matches one literal backslash. Every occurrence of
    // the example's hardware ID becomes the UTF-8 form of the given ID.
    std::string inf = ReadBytes(FromUnixPath(EXAMPLES_DIR "/halvmdm.inf"));
    return std::regex_replace(inf, std::regex(R"(HALVOREN\\VID_1A2B&PID_0001)"), Utf8(hardwareId));
}

// This shadows testsupport's function of the same name inside this file and always passes the
// example certificate, which is why its body qualifies the call.
int CertificateCopies(const wchar_t* store, bool remove = false) {
    return testsupport::CertificateCopies(FromUnixPath(EXAMPLES_DIR "/modemtest.cer"), store, remove);
}
} // namespace

TEST(HalvorenDevices, RemovalSwitchesRemoveExactlyTheMatchingDevices) {
    const std::wstring t = Tag();
    // Each case pairs a removal switch with sections that should match only the first device.
    // /Uninstall spells the ID and enumerator in lower case. /RemoveBulk puts the match in a later
    // BULKPIDVID section behind non-matching ones. Together they check case-insensitive matching
    // and that every section is read.
    const struct {
        const wchar_t* sw;
        std::string sections;
    } cases[] = {
        {L"/Remove", "[PIDVID_0]\r\nPIDVID=VID_1C4E&PID_" + Utf8(t) + "\r\nENUM=ROOT\r\n"},
        {L"/Uninstall", "[PIDVID_0]\r\nPIDVID=vid_1c4e&pid_" + Utf8(t) + "\r\nENUM=root\r\n"},
        {L"/RemoveBulk",
         "[PIDVID_0]\r\nPIDVID=nothing\r\nENUM=ROOT\r\n[BULKPIDVID_0]\r\nPIDVID=NOMATCH\r\nENUM=ROOT\r\n"
         "[BULKPIDVID_1]\r\nPIDVID=Vid_1C4E&Pid_" +
             Utf8(t) + "\r\nENUM=ROOT\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh sandbox, log and device set for each case keeps one switch's removals from
        // hiding another's.
        Sandbox box;
        AppFixture app(AppFixture::SaveLog::One);
        box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) + "\r\n" + c.sections);
        TestDevices devices;
        // The PIDVID is a substring of match's first hardware ID. laterOnly carries it only in its
        // second ID, and the test expects that device to survive, so only the first hardware ID
        // may be compared. other differs in the vendor part.
        const std::wstring match = devices.Add({L"USB\\VID_1C4E&PID_" + t + L"&MI_00", L"USB\\VID_1C4E"});
        const std::wstring laterOnly =
            devices.Add({L"USB\\VID_0000&PID_0000" + t, L"USB\\VID_1C4E&PID_" + t});
        const std::wstring other = devices.Add({L"USB\\VID_1C4F&PID_" + t});
        ASSERT_FALSE(match.empty());

        RUN_RESULT r = box.Run({c.sw});
        EXPECT_EQ(1u, r.dwExitCode);
        EXPECT_FALSE(DeviceExists(match)) << Utf8(c.sw);
        EXPECT_TRUE(DeviceExists(laterOnly)) << Utf8(c.sw);
        EXPECT_TRUE(DeviceExists(other)) << Utf8(c.sw);
        // The removed device is reported by its first hardware ID in lower case, for example
        // USB\vid_1c4e&pid_<tag>&mi_00.
        EXPECT_NE(std::string::npos,
                  r.csOutput.find("Remove[" + Lower("USB\\VID_1C4E&PID_" + Utf8(t)) + "&mi_00]='TRUE' "))
            << r.csOutput;
        // Exactly one Remove[ entry shows that no other device was reported, including laterOnly.
        EXPECT_EQ(1u, Count(r.csOutput, "Remove[")) << r.csOutput;
        const std::string log = ReadBytes(app.LogFile());
        EXPECT_NE(std::string::npos, log.find("RemoveDriver=0")) << log;
        EXPECT_EQ(0u, Count(log, "RemoveDriver=1")) << log;
    }
}

TEST(HalvorenDevices, InstallWithoutLibraryUsesTheSetupApi) {
    const std::wstring t = Tag();
    const std::wstring hardwareId = L"HALVOREN\\VID_1A2B&PID_" + t;
    const std::string inf = ExampleInf(hardwareId);
    const std::string marker = Utf8(hardwareId);
    TestDevices devices;
    const std::wstring device = devices.Add({hardwareId});
    ASSERT_FALSE(device.empty());
    // The device starts without a driver key, so a key after the run shows that the install bound
    // the package to it.
    ASSERT_TRUE(DeviceDriverKey(device).empty());

    Sandbox box;
    AppFixture app(AppFixture::SaveLog::One);
    WriteBytes(box.Driver() + L"\\sub\\", "");
    CreateDirectoryW((box.Driver() + L"\\sub").c_str(), nullptr);
    WriteBytes(box.Driver() + L"\\sub\\modem.inf", inf);
    // INF_0 points into a subfolder and INF_1 names a file that does not exist. One run therefore
    // checks a package that installs (iResult=0) and one that is missing (iResult=2).
    box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) +
                 "\r\n[INF_0]\r\nFILE=sub\\modem.inf\r\nWHQL=FALSE\r\n"
                 "NOUPDATE=FALSE\r\nPIDVID=" +
                 marker +
                 "\r\n[INF_1]\r\nFILE=missing.inf\r\n"
                 "[PIDVID_0]\r\nPIDVID=" +
                 marker + "\r\nENUM=ROOT\r\n");
    RUN_RESULT r = box.Run({L"/install"});
    const std::string folder = Utf8(box.Folder());
    EXPECT_EQ(1u, r.dwExitCode);
    // The fallback line must appear once per run, although two INF rows are processed.
    EXPECT_EQ(1u, Count(r.csOutput, "Driver store: setup API (no DIFxAPI.dll in '" + folder + "')\r\n"))
        << r.csOutput;
    EXPECT_NE(std::string::npos,
              r.csOutput.find("iResult=0, csINF='" + Utf8(box.Driver()) + "\\sub\\modem.inf', iRequire=0"))
        << r.csOutput;
    EXPECT_NE(std::string::npos, r.csOutput.find("UpdateDriverForPlugAndPlayDevices('" + marker + "')="));
    EXPECT_NE(std::string::npos,
              r.csOutput.find("iResult=2, csINF='" + Utf8(box.Driver()) + "\\missing.inf'"))
        << r.csOutput;
    // The installed package is found in the store by the test's hardware ID inside its text.
    EXPECT_EQ(1u, StoreCopies(marker)) << "the package is in Wine's driver store";
    EXPECT_FALSE(DeviceDriverKey(device).empty()) << "the device got the package's driver";
    const std::string log = ReadBytes(app.LogFile());
    EXPECT_NE(std::string::npos,
              log.find(") Driver store: setup API (no DIFxAPI.dll in '" + folder + "')\r\n"));

    // /Uninstall takes the package out again and removes the device.
    RUN_RESULT u = box.Run({L"/Uninstall"});
    // The same sandbox and Install.ini are reused, so /Uninstall works from the INF_0 and PIDVID_0
    // rows that /install used.
    EXPECT_NE(std::string::npos, u.csOutput.find("UninstallDriverInf, nOsVer=")) << u.csOutput;
    EXPECT_NE(std::string::npos,
              u.csOutput.find("iResult=0, csINF='" + Utf8(box.Driver()) + "\\sub\\modem.inf'"))
        << u.csOutput;
    EXPECT_EQ(0u, StoreCopies(marker));
    EXPECT_FALSE(DeviceExists(device));
    // This deletes any copies still present whatever the assertions found, so a failing run does
    // not leave this marker in the store.
    StoreCopies(marker, true);
}

TEST(HalvorenDevices, InstallWithTheLibraryInTheProgramFolderUsesIt) {
    const std::wstring t = Tag();
    const std::string marker = Utf8(L"HALVOREN\\VID_1A2B&PID_" + t);
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::One);
    NativeDriverStoreLibrary useTheFile;
    ASSERT_TRUE(
        CopyFileW(FromUnixPath(DIFX_DOUBLE).c_str(), (box.Folder() + L"\\DIFxAPI.dll").c_str(), FALSE));
    WriteBytes(box.Driver() + L"\\modem.inf", ExampleInf(L"HALVOREN\\VID_1A2B&PID_" + t));
    // The same modem.inf is named in INF_0 for /Install and in BULK_0 for /RemoveBulk.
    box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) +
                 "\r\n[INF_0]\r\nFILE=modem.inf\r\nWHQL=FALSE\r\n"
                 "[BULK_0]\r\nFILE=modem.inf\r\n");
    RUN_RESULT r = box.Run({L"/Install"});
    const std::string inf = Utf8(box.Driver()) + "\\modem.inf";
    EXPECT_EQ(1u, Count(r.csOutput, "Driver store: DIFxAPI.dll from '" + Utf8(box.Folder()) + "'\r\n"))
        << r.csOutput;
    EXPECT_NE(std::string::npos, r.csOutput.find("LOG Event:1, double preinstalled " + inf + "\r\n"))
        << r.csOutput;
    // Rows without a driver-store step never load the library.
    for (const wchar_t* sw : {L"/Remove", L"/Update", L"/UpdateMBN", L"/Bogus"})
        box.Run({sw});
    RUN_RESULT b = box.Run({L"/RemoveBulk"});
    EXPECT_NE(std::string::npos, b.csOutput.find("LOG Event:1, double uninstalled " + inf + "\r\n"))
        << b.csOutput;
    // The exact file shows two load cycles, one for /Install and one for /RemoveBulk. Each sets
    // the callback, makes one call and clears it with null. A load by any of the switches run in
    // between would have added another Loaded line.
    EXPECT_EQ("Loaded\r\nSetLog set\r\nPreinstall 0x14 " + inf + "\r\nSetLog null\r\n" +
                  "Loaded\r\nSetLog set\r\nUninstall 0x26 " + inf + "\r\nSetLog null\r\n",
              ReadBytes(box.Folder() + L"\\difx_calls.txt"));
    // No copy in the store confirms that the setup API path was not taken.
    EXPECT_EQ(0u, StoreCopies(marker)) << "the setup API was not used";
}

TEST(HalvorenDevices, InstallAddsTheCertificateToBothStoresOnEveryRun) {
    // Both stores are emptied first, so the zero count after the first run cannot come from an
    // earlier test.
    CertificateCopies(L"ROOT", true);
    CertificateCopies(L"TrustedPublisher", true);
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::NoKey);
    box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) + "\r\n");
    const std::string lines = "Added certificate to store:ROOT\r\nCert. store handle closed:ROOT\r\n"
                              "Added certificate to store:TrustedPublisher\r\n"
                              "Cert. store handle closed:TrustedPublisher\r\n";

    // In the first run no certificate file exists anywhere, yet the run still reaches the
    // driver-store step.
    RUN_RESULT none = box.Run({L"/Install"});
    EXPECT_EQ(std::string::npos, none.csOutput.find("certificate")) << none.csOutput;
    EXPECT_NE(std::string::npos, none.csOutput.find("Driver store: "));
    EXPECT_EQ(0, CertificateCopies(L"ROOT"));

    // The certificate comes from the program's folder, not from the driver folder.
    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          (box.Driver() + L"\\modemtest.cer").c_str(), FALSE));
    // A copy placed only in the Driver folder produces no certificate line.
    EXPECT_EQ(std::string::npos, box.Run({L"/Install"}).csOutput.find("certificate"));
    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          (box.Folder() + L"\\modemtest.cer").c_str(), FALSE));
    // Both runs print the full add-and-close sequence for both stores, so an existing copy does
    // not stop the add. The checks use GE because repeated adds may leave more than one copy.
    for (int run = 0; run < 2; ++run) {
        RUN_RESULT r = box.Run({L"/Install"});
        EXPECT_NE(std::string::npos, r.csOutput.find(lines)) << r.csOutput;
        EXPECT_GE(CertificateCopies(L"ROOT"), 1);
        EXPECT_GE(CertificateCopies(L"TrustedPublisher"), 1);
    }
    // /Update has no certificate step even with the file present.
    EXPECT_EQ(std::string::npos, box.Run({L"/Update"}).csOutput.find("certificate"));
    // Cleanup, so later tests and runs start with no copies.
    CertificateCopies(L"ROOT", true);
    CertificateCopies(L"TrustedPublisher", true);
}

TEST(HalvorenDevices, RemoveCertificateTakesItOutOfBothStoresByThumbprint) {
    CertificateCopies(L"ROOT", true);
    CertificateCopies(L"TrustedPublisher", true);
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::NoKey);
    box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) + "\r\n");
    const std::string cer = Utf8(box.Folder()) + "\\modemtest.cer";

    // Without the file nothing is removed, and that is no failure: nothing of ours can be there.
    ASSERT_TRUE(AddCertificate(FromUnixPath(EXAMPLES_DIR "/modemtest.cer"), L"ROOT"));
    // ROOT holds the certificate from AddCertificate, but the program's folder has no file.
    RUN_RESULT none = box.Run({L"/RemoveCertificate"});
    EXPECT_EQ(0u, none.dwExitCode);
    EXPECT_NE(std::string::npos, none.csOutput.find("\r\nCertificate '" + cer +
                                                    "': no test certificate shipped, nothing removed\r\n"))
        << none.csOutput;
    // The copy added directly stays, since the run without the file removes nothing.
    EXPECT_EQ(1, CertificateCopies(L"ROOT"));

    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          std::wstring(box.Folder() + L"\\modemtest.cer").c_str(), FALSE));
    box.Run({L"/Install"});
    // /Install with the file present adds it to TrustedPublisher, so both stores hold a copy
    // before the removal.
    ASSERT_EQ(1, CertificateCopies(L"TrustedPublisher"));
    // head is the first line that every removal run with the file prints, naming the file and the
    // thumbprint read from it.
    const std::string head =
        "Certificate '" + cer + "': thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0\r\n";
    // The lower-case switch checks that switch names are matched regardless of case.
    RUN_RESULT removed = box.Run({L"/removecertificate"});
    // Under Wine the copies remain after the run, so the test deletes them itself. The zero counts
    // that follow then hold on both platforms, and the second run sees empty stores.
    if (WineDiffers("CertDeleteCertificateFromStore on the machine's ROOT and TrustedPublisher stores "
                    "reports success, but the certificate stays")) {
        // The removal looks again and does not call it done.
        EXPECT_EQ(2u, removed.dwExitCode);
        EXPECT_NE(std::string::npos,
                  removed.csOutput.find(head + "Certificate still in ROOT after its removal\r\n"
                                               "Certificate still in TrustedPublisher after its removal\r\n"))
            << removed.csOutput;
        CertificateCopies(L"ROOT", true);
        CertificateCopies(L"TrustedPublisher", true);
    } else {
        EXPECT_EQ(0u, removed.dwExitCode);
        EXPECT_NE(std::string::npos,
                  removed.csOutput.find(head + "Removed certificate from store:ROOT\r\n"
                                               "Removed certificate from store:TrustedPublisher\r\n"))
            << removed.csOutput;
    }
    EXPECT_EQ(0, CertificateCopies(L"ROOT"));
    EXPECT_EQ(0, CertificateCopies(L"TrustedPublisher"));

    // Once out of both stores, a second run finds nothing to do and says so.
    RUN_RESULT again = box.Run({L"/RemoveCertificate"});
    // Finding nothing in either store is still exit code 0.
    EXPECT_EQ(0u, again.dwExitCode);
    EXPECT_NE(
        std::string::npos,
        again.csOutput.find(head + "Certificate not in ROOT\r\nCertificate not in TrustedPublisher\r\n"))
        << again.csOutput;
    // /RemoveCertificate must never reach the driver store.
    EXPECT_EQ(std::string::npos, again.csOutput.find("Driver store")) << "no driver-store step";
}

// Not part of the suite: how /Remove scales with the number of devices under the enumerator.
// Run with --gtest_also_run_disabled_tests --gtest_filter=*RemoveTiming*.
TEST(HalvorenDevices, DISABLED_RemoveTiming) {
    // Each pass gets a fresh tag and device set, so the 1000-device pass does not see the 100
    // devices from the first pass.
    for (int total : {100, 1000}) {
        const std::wstring t = Tag();
        TestDevices devices;
        // Even indices get MATCH_ and odd ones KEEP_, so 100 devices give 50 matches. The
        // Install.ini entry writes match_ in lower case, relying on case-insensitive matching.
        for (int i = 0; i < total; ++i)
            devices.Add({(i % 2 == 0 ? L"HALVT\\MATCH_" : L"HALVT\\KEEP_") + t + L"_" + std::to_wstring(i)});
        ASSERT_EQ(static_cast<size_t>(total), devices.Ids().size());
        Sandbox box;
        AppFixture app(AppFixture::SaveLog::NoKey);
        box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) + "\r\n[PIDVID_0]\r\nPIDVID=match_" + Utf8(t) +
                     "\r\nENUM=ROOT\r\n");
        RUN_RESULT r = box.Run({L"/Remove"});
        // Each removed device prints one ='TRUE' entry, so 100 devices should give 50.
        EXPECT_EQ(static_cast<size_t>(total / 2), Count(r.csOutput, "='TRUE'"));
        size_t left = 0;
        for (const std::wstring& id : devices.Ids())
            left += DeviceExists(id) ? 1 : 0;
        EXPECT_EQ(static_cast<size_t>(total - total / 2), left);
        // dwMillis is RunProgram's wall time, including process start and draining the output
        // pipe.
        printf("devices=%d matching=%d /Remove took %lu ms\n", total, total / 2, r.dwMillis);
    }
}
