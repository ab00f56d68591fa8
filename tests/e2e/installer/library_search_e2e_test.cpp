// Windows looks for a DLL that is not one of its KnownDLLs in the program's own folder first, for the
// static imports before any code of the program runs. A DLL of such a name put beside Halvoren.exe (a
// download folder) must never be loaded. Wine prefers its own DLLs; WINEDLLOVERRIDES=<name>=n,b makes
// it search for a file first, as Windows does.
#include <gtest/gtest.h>
#include <windows.h>
#include <regex>
#include "halvoren_runner.h"
#include "test_devices.h"

using namespace testsupport;

namespace {
// The libraries Halvoren uses that are not KnownDLLs.
const wchar_t* const kNotKnown[] = {L"newdev", L"cfgmgr32", L"crypt32"};

// For its lifetime, processes started by this one prefer a DLL file of the given names over Wine's own.
class PreferDllFiles {
  public:
    explicit PreferDllFiles(const std::wstring& names) {
        wchar_t sz[2048] = {};
        const DWORD n = GetEnvironmentVariableW(L"WINEDLLOVERRIDES", sz, 2048);
        m_bHad = n > 0 && n < 2048;
        m_saved = m_bHad ? sz : L"";
        SetEnvironmentVariableW(L"WINEDLLOVERRIDES",
                                ((m_bHad ? m_saved + L";" : L"") + names + L"=n,b").c_str());
    }
    ~PreferDllFiles() { SetEnvironmentVariableW(L"WINEDLLOVERRIDES", m_bHad ? m_saved.c_str() : nullptr); }
    PreferDllFiles(const PreferDllFiles&) = delete;
    PreferDllFiles& operator=(const PreferDllFiles&) = delete;

  private:
    bool m_bHad = false;
    std::wstring m_saved;
};
} // namespace

TEST(HalvorenLibraries, NoDllPlantedBesideTheProgramIsLoaded) {
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::Zero);
    const std::wstring tag = Unique(L"LS");
    box.WriteIni("[CONFIG]\r\nAPP=" + Utf8(app.Name()) +
                 "\r\n[INF_0]\r\nFILE=none.inf\r\n[UPDATE_0]\r\nFILE=none.inf\r\n" + "PIDVID=HALVOREN\\VID_" +
                 Utf8(tag) + "\r\n[PIDVID_0]\r\nPIDVID=" + Utf8(tag) + "\r\nENUM=ROOT\r\n");
    ASSERT_TRUE(CopyFileW(FromUnixPath(EXAMPLES_DIR "/modemtest.cer").c_str(),
                          (box.Folder() + L"\\modemtest.cer").c_str(), FALSE));
    std::wstring names;
    for (const wchar_t* name : kNotKnown) {
        const std::wstring planted = box.Folder() + L"\\" + name + L".dll";
        ASSERT_TRUE(
            CopyFileW(FromUnixPath((std::string(PLANTED_DIR "/") + Utf8(name) + ".dll").c_str()).c_str(),
                      planted.c_str(), FALSE));
        names += (names.empty() ? L"" : L",") + std::wstring(name);
    }
    // The stand-in leaves its mark when it is loaded: shown once here, by loading one by its path.
    const std::wstring probe = box.Folder() + L"\\probe.dll";
    ASSERT_TRUE(CopyFileW((box.Folder() + L"\\newdev.dll").c_str(), probe.c_str(), FALSE));
    HMODULE hProbe = LoadLibraryW(probe.c_str());
    ASSERT_NE(nullptr, hProbe);
    FreeLibrary(hProbe);
    ASSERT_TRUE(Exists(probe + L".loaded")) << "the planted stand-in leaves no mark";

    TestDevices devices;
    ASSERT_FALSE(devices.Add({L"HALVOREN\\VID_" + tag}).empty());

    PreferDllFiles prefer(names);
    // /Status reads the certificate (crypt32) and devices (cfgmgr32); /Update updates devices (newdev).
    const struct {
        const wchar_t* sw;
        DWORD dwExit;
        std::vector<std::string> shows; // what only the real libraries give
    } runs[] = {
        {L"/Status", 2, {"thumbprint 2260BE13679D633D9A6007A5477412BC9B52AFC0", "', present, no driver"}},
        {L"/Update", 1, {"UpdateDriverForPlugAndPlayDevices('HALVOREN\\VID_"}},
    };
    for (const auto& run : runs) {
        const RUN_RESULT r = box.Run({run.sw});
        EXPECT_EQ(run.dwExit, r.dwExitCode) << Utf8(run.sw) << "\n" << r.csOutput;
        for (const std::string& line : run.shows)
            EXPECT_NE(std::string::npos, r.csOutput.find(line)) << Utf8(run.sw) << "\n" << r.csOutput;
        EXPECT_EQ(std::string::npos, r.csOutput.find("(0x0000007e)")) << "a library was not found\n"
                                                                      << r.csOutput;
        for (const wchar_t* name : kNotKnown)
            EXPECT_FALSE(Exists(box.Folder() + L"\\" + name + L".dll.loaded"))
                << Utf8(run.sw) << " loaded the " << Utf8(name) << ".dll beside the program";
    }
}
