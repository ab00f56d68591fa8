// /Status under Wine's real setup API, driver store and certificate stores: what it reports after
// /Install and after /Uninstall, and that it changes nothing.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>
#include <wincrypt.h>
#include <functional>
#include <regex>
#include "halvoren_runner.h"
#include "on_wine.h"
#include "test_certificates.h"
#include "test_devices.h"

using namespace testsupport;

namespace {
std::wstring Tag() {
    return Unique(L"ST");
}

// --- A snapshot of everything a switch could change ----------------------------------------------

// Every file under a folder with its content.
void DumpFolder(const std::wstring& folder, std::string& out) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = folder + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out += "dir " + Utf8(path) + "\n";
            DumpFolder(path, out);
        } else {
            const std::string content = ReadBytes(path);
            out += "file " + Utf8(path) + " " + std::to_string(content.size()) + "\n" + content + "\n";
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// A registry key with every value and subkey (64-bit view).
void DumpKey(HKEY root, const std::wstring& path, std::string& out) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) {
        out += "no key " + Utf8(path) + "\n";
        return;
    }
    out += "key " + Utf8(path) + "\n";
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameChars = 16384, type = 0, size = 0;
        if (RegEnumValueW(h, i, name, &nameChars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::string data(size, '\0');
        nameChars = 16384;
        RegEnumValueW(h, i, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        out += "  " + Utf8(name) + " " + std::to_string(type) + " " + data + "\n";
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameChars = 256;
        if (RegEnumKeyExW(h, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        subkeys.push_back(name);
    }
    RegCloseKey(h);
    for (const std::wstring& sub : subkeys)
        DumpKey(root, path + L"\\" + sub, out);
}

// Every device the setup API lists, with its first hardware ID and driver key.
void DumpDevices(std::string& out) {
    HDEVINFO h = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA d = {};
    d.cbSize = sizeof(d);
    for (DWORD i = 0; h != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(h, i, &d); ++i) {
        wchar_t id[200] = {}, hw[1024] = {}, drv[512] = {};
        SetupDiGetDeviceInstanceIdW(h, &d, id, 200, nullptr);
        SetupDiGetDeviceRegistryPropertyW(h, &d, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(hw),
                                          sizeof(hw) - 2, nullptr);
        SetupDiGetDeviceRegistryPropertyW(h, &d, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(drv),
                                          sizeof(drv) - 2, nullptr);
        out += "device " + Utf8(id) + " " + Utf8(hw) + " " + Utf8(drv) + "\n";
    }
    if (h != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(h);
}

// The thumbprints a local-machine store holds, as the certificate API lists them.
void DumpStore(const wchar_t* store, std::string& out) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, store);
    PCCERT_CONTEXT p = nullptr;
    while (h != nullptr && (p = CertEnumCertificatesInStore(h, p)) != nullptr) {
        BYTE hash[20] = {};
        DWORD size = sizeof(hash);
        CertGetCertificateContextProperty(p, CERT_SHA1_HASH_PROP_ID, hash, &size);
        out += "cert " + Utf8(store) + " " + std::string(reinterpret_cast<char*>(hash), size) + "\n";
    }
    if (h != nullptr)
        CertCloseStore(h, 0);
}

std::string Snapshot(const std::wstring& app) {
    std::string out;
    DumpFolder(DocumentsFolder(), out);
    DumpFolder(WindowsFolder() + L"\\inf", out);
    DumpFolder(WindowsFolder() + L"\\system32\\DriverStore", out);
    DumpDevices(out);
    DumpStore(L"ROOT", out);
    DumpStore(L"TrustedPublisher", out);
    for (const wchar_t* key :
         {L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT",
          L"SOFTWARE\\Microsoft\\SystemCertificates\\TrustedPublisher",
          L"SYSTEM\\CurrentControlSet\\Enum\\ROOT", L"SYSTEM\\CurrentControlSet\\Control\\Class"})
        DumpKey(HKEY_LOCAL_MACHINE, key, out);
    DumpKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + app, out);
    return out;
}

// --- A machine to report on ----------------------------------------------------------------------

// A program folder with the certificate, a driver folder with the example modem package for a
// hardware ID of the test's own, and devices: one that matches, one that has the ID only later.
// Unless bAllThere, Install.ini also names a package file that is not in the driver folder.
class StatusMachine {
  public:
    explicit StatusMachine(bool bAllThere = false) : m_app(AppFixture::SaveLog::One), m_tag(Tag()) {
        m_hardwareId = L"HALVOREN\\VID_1A2B&PID_" + m_tag;
        std::string inf = ReadBytes(FromUnixPath(EXAMPLES_DIR "/halvmdm.inf"));
        inf = std::regex_replace(inf, std::regex(R"(HALVOREN\\VID_1A2B&PID_0001)"), Utf8(m_hardwareId));
        WriteBytes(m_box.Driver() + L"\\modem.inf", inf);
        CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                  (m_box.Folder() + L"\\modemtest.cer").c_str(), FALSE);
        m_box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(m_app.Name()) +
                       "\r\n[INF_0]\r\nFILE=modem.inf\r\nWHQL=FALSE\r\nNOUPDATE=FALSE\r\nPIDVID=" +
                       Utf8(m_hardwareId) + (bAllThere ? "" : "\r\n[INF_1]\r\nFILE=gone.inf") +
                       "\r\n[PIDVID_0]\r\nPIDVID=pid_" + Utf8(m_tag) + "\r\nENUM=ROOT\r\n");
        RemoveCertificate();
    }
    ~StatusMachine() { RemoveCertificate(); }
    void RemoveCertificate() {
        CertificateCopies(FromUnixPath(EXAMPLES_DIR "/modemtest.cer"), L"ROOT", true);
        CertificateCopies(FromUnixPath(EXAMPLES_DIR "/modemtest.cer"), L"TrustedPublisher", true);
    }
    std::wstring AddDevices() {
        m_laterOnly = m_devices.Add({L"HALVOREN\\OTHER_" + m_tag, m_hardwareId});
        return m_devices.Add({m_hardwareId, L"HALVOREN\\VID_1A2B"});
    }
    RUN_RESULT Run(const wchar_t* sw) const { return m_box.Run({sw}); }

    Sandbox m_box;
    AppFixture m_app;
    std::wstring m_tag, m_hardwareId, m_laterOnly;
    TestDevices m_devices;
};

void ExpectLine(const std::string& out, const std::string& line) {
    EXPECT_NE(std::string::npos, out.find("\r\n" + line + "\r\n")) << "no line: " << line << "\n" << out;
}
} // namespace

TEST(HalvorenStatus, ReportsBeforeInstallAfterItAndAfterUninstall) {
    StatusMachine m;
    const std::wstring device = m.AddDevices();
    ASSERT_FALSE(device.empty());
    const std::string inf = "INF_0 '" + Utf8(m.m_box.Driver()) + "\\modem.inf': ";
    const std::string gone =
        "INF_1 '" + Utf8(m.m_box.Driver()) + "\\gone.inf': not found in the driver folder: ";
    const std::string hwid = Utf8(m.m_hardwareId);
    const std::string cert = "Certificate '" + Utf8(m.m_box.Folder()) +
                             "\\modemtest.cer': thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0";

    const RUN_RESULT before = m.Run(L"/Status");
    EXPECT_EQ(2u, before.dwExitCode);
    ExpectLine(before.csOutput,
               "Driver store: setup API (no DIFxAPI.dll in '" + Utf8(m.m_box.Folder()) + "')");
    ExpectLine(before.csOutput, inf + "found, not in the driver store, PIDVID '" + hwid + "'");
    EXPECT_NE(std::string::npos, before.csOutput.find(gone)) << before.csOutput;
    // The update binds both devices that have the ID among their hardware IDs; /Remove takes only the
    // one whose first hardware ID has it.
    ExpectLine(before.csOutput, "INF_0 PIDVID '" + hwid + "' under every enumerator: 2 devices");
    ExpectLine(before.csOutput, "  " + Utf8(device) + " '', present, no driver");
    ExpectLine(before.csOutput, "  " + Utf8(m.m_laterOnly) + " '', present, no driver");
    ExpectLine(before.csOutput, "PIDVID_0 'pid_" + Utf8(m.m_tag) + "' under 'ROOT': 1 device");
    ExpectLine(before.csOutput, cert);
    ExpectLine(before.csOutput, "Certificate not in ROOT");
    ExpectLine(before.csOutput, "Certificate not in TrustedPublisher");

    m.Run(L"/Install");
    const RUN_RESULT after = m.Run(L"/Status");
    const std::smatch published = [&] {
        std::smatch match;
        std::regex_search(after.csOutput, match,
                          std::regex(std::regex_replace(inf, std::regex(R"([\\.()\[\]])"), R"(\$&)") +
                                     "found, in the driver store as ([^,\r]+), PIDVID"));
        return match;
    }();
    ASSERT_EQ(2u, published.size()) << after.csOutput;
    const std::string name = published[1];
    // The device has the published package's driver, shown by its INF name, and the version from the
    // INF's DriverVer.
    const std::string version =
        WineDiffers("the driver key gets no DriverVersion") ? "not recorded" : "1\\.0\\.0\\.1";
    const std::regex bound("\r\n  " + std::regex_replace(Utf8(device), std::regex(R"(\\)"), R"(\\)") +
                           " 'Tolvane Demo Modem', present, driver \\{[0-9A-Fa-f-]+\\}\\\\[0-9]{4} from " +
                           name + ", version " + version + "\r\n");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(after.csOutput.begin(), after.csOutput.end(), bound),
                               std::sregex_iterator()))
        << "once for INF_0's PIDVID, once for PIDVID_0\n"
        << after.csOutput;
    ExpectLine(after.csOutput, "Certificate in ROOT");
    ExpectLine(after.csOutput, "Certificate in TrustedPublisher");
    // The device with the ID as a later hardware ID: the update binds it, /Remove does not take it.
    const std::string laterLine = "\r\n  " + Utf8(m.m_laterOnly) + " ";
    const size_t laterAt = after.csOutput.find(laterLine);
    const size_t removeAt = after.csOutput.find("\r\nPIDVID_0 ");
    EXPECT_LT(laterAt, removeAt) << after.csOutput;
    EXPECT_EQ(std::string::npos, after.csOutput.find(laterLine, removeAt)) << after.csOutput;

    m.Run(L"/Uninstall");
    const RUN_RESULT gone2 = m.Run(L"/Status");
    ExpectLine(gone2.csOutput, inf + "found, not in the driver store, PIDVID '" + hwid + "'");
    ExpectLine(gone2.csOutput, "INF_0 PIDVID '" + hwid + "' under every enumerator: 1 device");
    EXPECT_NE(std::string::npos, gone2.csOutput.find("\r\n  " + Utf8(m.m_laterOnly) + " '"))
        << gone2.csOutput;
    ExpectLine(gone2.csOutput, "PIDVID_0 'pid_" + Utf8(m.m_tag) + "' under 'ROOT': no device");
    EXPECT_FALSE(DeviceExists(device));
    EXPECT_TRUE(DeviceExists(m.m_laterOnly));

    // The log has the report too.
    const std::string log = ReadBytes(m.m_app.LogFile());
    EXPECT_NE(std::string::npos, log.find(") " + inf + "found, in the driver store as " + name)) << log;
}

// Nothing changes: driver store, devices, certificate stores, the user's documents and the registry
// keys involved (the program's own among them) are the same before and after a /Status run with the
// log off, on a machine with the package, device and certificate and on one without.
TEST(HalvorenStatus, ChangesNothing) {
    StatusMachine m;
    const std::wstring device = m.AddDevices();
    ASSERT_FALSE(device.empty());
    const std::wstring cache = WindowsFolder() + L"\\inf\\INFCACHE.1";
    for (const bool installed : {true, false}) {
        if (installed)
            m.Run(L"/Install");
        WriteBytes(cache, "cache");
        // The log off and its folder gone: /Status must not make the folder again.
        m.m_app.SetSaveLog(0);
        DeleteTree(m.m_app.Folder());
        const std::string before = Snapshot(m.m_app.Name());
        if (installed) {
            ASSERT_NE(std::string::npos, before.find("Tolvane Demo Modem")) << "the package is published";
            ASSERT_EQ(1, CertificateCopies(FromUnixPath(EXAMPLES_DIR "/modemtest.cer"), L"ROOT"));
        }
        const RUN_RESULT r = m.Run(L"/Status");
        EXPECT_EQ(2u, r.dwExitCode) << "gone.inf is missing either way";
        EXPECT_NE(std::string::npos, r.csOutput.find("Certificate ")) << r.csOutput;
        const std::string after = Snapshot(m.m_app.Name());
        EXPECT_TRUE(before == after) << (installed ? "installed" : "empty") << " machine changed by /Status";
        EXPECT_FALSE(Exists(m.m_app.Folder())) << "the log folder was made with the log off";
        m.m_app.SetSaveLog(1);
        if (installed) {
            m.Run(L"/Uninstall");
            m.RemoveCertificate();
        }
    }
    DeleteFileW(cache.c_str());
}

// With the log on, /Status writes its report there and changes nothing else.
TEST(HalvorenStatus, WithTheLogOnWritesOnlyItsLog) {
    StatusMachine m;
    DeleteTree(m.m_app.Folder());
    const std::string before = Snapshot(m.m_app.Name());
    const RUN_RESULT r = m.Run(L"/Status");
    EXPECT_EQ(2u, r.dwExitCode) << r.csOutput;
    const std::string log = ReadBytes(m.m_app.LogFile());
    EXPECT_NE(std::string::npos, log.find("Certificate not in ROOT")) << log;
    DeleteTree(m.m_app.Folder());
    EXPECT_TRUE(before == Snapshot(m.m_app.Name())) << "/Status changed more than its log";
}

// With the library beside the program the report names it as /Install does, and calls nothing of it.
TEST(HalvorenStatus, NamesTheLibraryWithoutUsingIt) {
    StatusMachine m;
    NativeDriverStoreLibrary useTheFile;
    ASSERT_TRUE(
        CopyFileW(FromUnixPath(DIFX_DOUBLE).c_str(), (m.m_box.Folder() + L"\\DIFxAPI.dll").c_str(), FALSE));
    const RUN_RESULT r = m.Run(L"/Status");
    ExpectLine(r.csOutput, "Driver store: DIFxAPI.dll from '" + Utf8(m.m_box.Folder()) + "'");
    ExpectLine(r.csOutput, "INF_0 '" + Utf8(m.m_box.Driver()) +
                               "\\modem.inf': found, not in the driver store, PIDVID '" +
                               Utf8(m.m_hardwareId) + "'");
    EXPECT_EQ("Loaded\r\n", ReadBytes(m.m_box.Folder() + L"\\difx_calls.txt"));
}

// /Status as the check of an installation: 0 when everything /Install puts in place is there, 2 as
// soon as one part of it is missing, 1 when Install.ini is wrong; the other switches keep 1.
TEST(HalvorenStatus, ExitCodeSaysWhetherTheInstallIsInPlace) {
    StatusMachine m(true);
    const std::wstring device = m.AddDevices();
    ASSERT_FALSE(device.empty());
    const std::wstring cer = m.m_box.Folder() + L"\\modemtest.cer";
    EXPECT_EQ(2u, m.Run(L"/Status").dwExitCode) << "before /Install";
    EXPECT_EQ(1u, m.Run(L"/Install").dwExitCode);
    const RUN_RESULT installed = m.Run(L"/Status");
    ASSERT_EQ(0u, installed.dwExitCode) << installed.csOutput;

    // One part missing at a time, then put back: the report says 2 while it is missing.
    const struct {
        const char* what;
        std::function<void()> take, restore;
    } parts[] = {
        {"a second device the entry names, without a driver", [&] { m.m_devices.Add({m.m_hardwareId}); },
         [&] { RemoveDevice(m.m_devices.Ids().back()); }},
        {"the certificate out of TrustedPublisher",
         [&] { CertificateCopies(cer, L"TrustedPublisher", true); },
         [&] { AddCertificate(cer, L"TrustedPublisher"); }},
        {"the certificate out of ROOT", [&] { CertificateCopies(cer, L"ROOT", true); },
         [&] { AddCertificate(cer, L"ROOT"); }},
    };
    for (const auto& part : parts) {
        part.take();
        const RUN_RESULT missing = m.Run(L"/Status");
        EXPECT_EQ(2u, missing.dwExitCode) << part.what << "\n" << missing.csOutput;
        part.restore();
        EXPECT_EQ(0u, m.Run(L"/Status").dwExitCode) << part.what << " put back";
    }

    // Production-signed drivers ship no modemtest.cer: no certificate is looked for, whatever the
    // stores hold, and the rest decides.
    const std::wstring example = FromUnixPath(EXAMPLES_DIR "/modemtest.cer");
    ASSERT_TRUE(DeleteFileW(cer.c_str()));
    CertificateCopies(example, L"ROOT", true);
    CertificateCopies(example, L"TrustedPublisher", true);
    const RUN_RESULT production = m.Run(L"/Status");
    EXPECT_EQ(0u, production.dwExitCode) << production.csOutput;
    ExpectLine(production.csOutput, "Certificate '" + Utf8(cer) + "': no test certificate shipped");
    ASSERT_TRUE(CopyFileW(example.c_str(), cer.c_str(), FALSE));
    ASSERT_TRUE(AddCertificate(cer, L"ROOT"));
    ASSERT_TRUE(AddCertificate(cer, L"TrustedPublisher"));
    EXPECT_EQ(0u, m.Run(L"/Status").dwExitCode) << "certificate shipped again";

    // The package taken out of the driver store by hand (its published INF deleted).
    const std::smatch published = [&] {
        std::smatch match;
        std::regex_search(installed.csOutput, match,
                          std::regex("found, in the driver store as ([^,\r]+), PIDVID"));
        return match;
    }();
    ASSERT_EQ(2u, published.size()) << installed.csOutput;
    ASSERT_TRUE(DeleteFileW(
        (WindowsFolder() + L"\\inf\\" + std::wstring(published[1].first, published[1].second)).c_str()));
    EXPECT_EQ(2u, m.Run(L"/Status").dwExitCode) << "package out of the driver store";

    // A wrong Install.ini is 1, as for every switch.
    m.m_box.WriteIni("[CONFIG]\r\nAPP=\r\n");
    const RUN_RESULT wrong = m.Run(L"/Status");
    EXPECT_EQ(1u, wrong.dwExitCode);
    EXPECT_NE(std::string::npos, wrong.csOutput.find("\r\nWrong INI\r\n")) << wrong.csOutput;
}
