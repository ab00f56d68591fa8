/*
 * Runs the program in a Sandbox and checks its console output, exit code and log for different
 * arguments and Install.ini contents. Each test writes Install.ini, usually built with Ini and
 * naming an AppFixture's application, then calls Sandbox::Run. MaskTimes turns the run's duration
 * into "N ms", so whole outputs can be compared exactly. The tests that read the log use
 * AppFixture::LogFile, and EachSwitchRunsItsOwnRow checks only the part of the log added by each
 * run.
 */
#include <gtest/gtest.h>
#include "halvoren_runner.h"
#include <regex>

using testsupport::AppFixture;
using testsupport::Utf8;

namespace {
// The program prints this block for a missing or unknown switch. Tests look for it as one
// substring, so its order and CRLF endings must match the output exactly.
const char kSwitchList[] =
    "/Install\r\n/Uninstall\r\n/Update\r\n/UpdateMBN\r\n/RemoveBulk\r\n/Remove\r\n/Status\r\n"
    "/RemoveCertificate\r\n";

// The smallest Install.ini the program accepts; tests add further sections after it.
std::string Ini(const std::wstring& app) {
    return "[CONFIG]\r\nAPP=" + Utf8(app) + "\r\n";
}
} // namespace

// Without Install.ini only the driver folder and "Wrong INI" are printed; with one, the log path
// and the switch list follow. Both runs exit with 1.
TEST(HalvorenRun, NoArgumentsShowsTheSwitchListOrWrongIni) {
    Sandbox box;
    RUN_RESULT noIni = box.Run({});
    EXPECT_EQ(1u, noIni.dwExitCode);
    EXPECT_EQ("g_csDRVPath'" + Utf8(box.Driver()) + "'\r\nWrong INI\r\nFinished: N ms\r\n",
              MaskTimes(noIni.csOutput));

    AppFixture app(AppFixture::SaveLog::NoKey);
    box.WriteIni(Ini(app.Name()));
    RUN_RESULT withIni = box.Run({});
    EXPECT_EQ(1u, withIni.dwExitCode);
    EXPECT_EQ("g_csDRVPath'" + Utf8(box.Driver()) + "'\r\ng_LogPath'" + Utf8(app.Name()) + "'\r\n" +
                  kSwitchList + "Finished: N ms\r\n",
              MaskTimes(withIni.csOutput));
}

// Only a whole switch name is known, in any mix of upper and lower case. Prefixes, extra
// characters, a missing slash and an empty argument are unknown.
TEST(HalvorenRun, SwitchesMatchWholeAndIgnoreCase) {
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::NoKey);
    box.WriteIni(Ini(app.Name()));
    const struct {
        const wchar_t* arg;
        bool known;
    } cases[] = {
        {L"/install", true},
        {L"/UNINSTALL", true},
        {L"/update", true},
        {L"/updatembn", true},
        {L"/REMOVEBULK", true},
        {L"/rEmOvE", true},
        {L"/Updat", false},
        {L"/Update2", false},
        {L"Install", false},
        {L"", false},
        {L"/STATUS", true},
        {L"/Statu", false},
        {L"/REMOVECERTIFICATE", true},
        {L"/RemoveCert", false},
    };
    for (const auto& c : cases) {
        RUN_RESULT r = box.Run({c.arg});
        // Install.ini names no package and no test certificate is shipped: /Status finds all of
        // nothing in place (0), /RemoveCertificate nothing of ours to remove (0). Every other run
        // gives 1.
        const std::wstring arg = c.arg;
        // Only /STATUS and /REMOVECERTIFICATE give 0 here, because this Install.ini names nothing.
        // An unknown "/Statu" still gives 1.
        EXPECT_EQ(arg == L"/STATUS" || arg == L"/REMOVECERTIFICATE" ? 0u : 1u, r.dwExitCode) << Utf8(c.arg);
        // An unknown switch shows the switch list and a known one does not, so the bool must equal
        // !known.
        EXPECT_EQ(!c.known, r.csOutput.find(kSwitchList) != std::string::npos) << Utf8(c.arg);
        EXPECT_NE(std::string::npos, MaskTimes(r.csOutput).find("Finished: N ms\r\n")) << Utf8(c.arg);
    }
}

// A second argument replaces the driver folder, and that folder's Install.ini decides the log
// path; an empty one keeps the default. The folder name has a non-ASCII letter and a space, to
// check they reach the output intact.
TEST(HalvorenRun, DriverFolderArgument) {
    Sandbox box;
    AppFixture defaultApp(AppFixture::SaveLog::NoKey);
    AppFixture otherApp(AppFixture::SaveLog::NoKey);
    box.WriteIni(Ini(defaultApp.Name()));
    testsupport::TempDir other;
    const std::wstring otherDriver = other / L"Tr\u00E4iber pkg";
    CreateDirectoryW(otherDriver.c_str(), nullptr);
    testsupport::WriteBytes(otherDriver + L"\\Install.ini", Ini(otherApp.Name()));

    RUN_RESULT given = box.Run({L"/Remove", otherDriver});
    EXPECT_EQ("g_csDRVPath'" + Utf8(otherDriver) + "'\r\ng_LogPath'" + Utf8(otherApp.Name()) +
                  "'\r\nFinished: N ms\r\n",
              MaskTimes(given.csOutput));

    RUN_RESULT empty = box.Run({L"/Remove", L""});
    EXPECT_EQ("g_csDRVPath'" + Utf8(box.Driver()) + "'\r\ng_LogPath'" + Utf8(defaultApp.Name()) +
                  "'\r\nFinished: N ms\r\n",
              MaskTimes(empty.csOutput));

    // A folder argument far beyond any path limit is only a folder without Install.ini.
    const std::wstring huge = L"C:\\" + std::wstring(6000, L'd');
    // 6000 characters is far beyond MAX_PATH, yet the run still ends normally with "Wrong INI"
    // rather than failing some other way.
    RUN_RESULT longArg = box.Run({L"/Install", huge});
    EXPECT_EQ(1u, longArg.dwExitCode);
    EXPECT_NE(std::string::npos, longArg.csOutput.find("Wrong INI\r\nFinished: "));
}

TEST(HalvorenRun, LogFileAfterTwoRuns) {
    Sandbox box;
    // SaveLog::One turns the log on, so both runs below append to the same log file.
    AppFixture app(AppFixture::SaveLog::One);
    box.WriteIni(Ini(app.Name()));
    ASSERT_EQ(1u, box.Run({L"/Remove"}).dwExitCode);
    ASSERT_EQ(1u, box.Run({L"/Bogus"}).dwExitCode);

    const std::string log = testsupport::ReadBytes(app.LogFile());
    // The regexes replace timestamps with [T] and any "(digits)" with (L). Without this the
    // expected text would depend on the clock and on the program's source line numbers.
    static const std::regex stamp(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{3}\])");
    static const std::regex line(R"(\((\d+)\))");
    std::string masked = std::regex_replace(log, stamp, "[T]");
    masked = std::regex_replace(masked, line, "(L)");
    masked = MaskTimes(masked);
    const std::string d = Utf8(box.Driver()), a = Utf8(app.Name());
    const std::string osLine = "[T][wmain(L)] g_nOsVer = '";
    const std::string expectedStart =
        "[T][wmain(L)] g_csDRVPath'" + d + "' csPara'/Remove' g_LogPath'" + a + "'\r\n" + osLine;
    // find must return 0: the log begins with the first run's header, followed by the OS version
    // line.
    ASSERT_EQ(0u, masked.find(expectedStart)) << masked;
    const std::string secondRun =
        "[T][wmain(L)] g_csDRVPath'" + d + "' csPara'/Bogus' g_LogPath'" + a + "'\r\n";
    const size_t second = masked.find(secondRun);
    ASSERT_NE(std::string::npos, second) << masked;
    // /Remove runs its row (an empty removal list) before the first run's end.
    EXPECT_NE(std::string::npos,
              masked.find("'\r\n\r\n[T]RemoveRegistry(L)\r\n[T][wmain(L)] Finished: N ms\r\n"))
        << masked;
    // The first run's Finished line must come before the second run's header; the runs do not
    // interleave.
    EXPECT_LT(masked.find("[T][wmain(L)] Finished: N ms\r\n"), second);
    const std::string tail = masked.substr(second);
    EXPECT_NE(std::string::npos,
              tail.find("'\r\n\r\n[T]wmain(L) Wrong INI\r\n[T][wmain(L)] Finished: N ms\r\n"))
        << tail;
    // Exactly two Finished lines, one per run. The loop restarts each search at p + 1 so it counts
    // every occurrence.
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t p = masked.find("Finished:"); p != std::string::npos; p = masked.find("Finished:", p + 1))
            ++n;
        return n;
    }());
}

TEST(HalvorenRun, BrokenConfigurationWritesNoLog) {
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::One);
    // An empty APP makes the configuration wrong, and it is rejected before any log is opened, so
    // the application folder must not exist afterwards.
    box.WriteIni("[CONFIG]\r\nAPP=\r\n[PIDVID_0]\r\nPIDVID=x\r\n");
    RUN_RESULT r = box.Run({L"/Remove"});
    EXPECT_EQ(1u, r.dwExitCode);
    EXPECT_EQ("g_csDRVPath'" + Utf8(box.Driver()) + "'\r\nWrong INI\r\nFinished: N ms\r\n",
              MaskTimes(r.csOutput));
    EXPECT_FALSE(testsupport::Exists(app.Folder()));
}

TEST(HalvorenRun, EachSwitchRunsItsOwnRow) {
    Sandbox box;
    AppFixture app(AppFixture::SaveLog::One);
    const std::string d = Utf8(box.Driver());
    // Each section names its own PIDVID or INF file, so output for one switch can show which
    // sections it read.
    box.WriteIni(Ini(app.Name()) + "[INF_0]\r\nFILE=inf0.inf\r\nNOUPDATE=FALSE\r\nPIDVID=P_INF\r\n"
                                   "[UPDATE_0]\r\nFILE=update.inf\r\nPIDVID=P_UPDATE\r\n"
                                   "[UPDATEMBN_0]\r\nFILE=mbn.inf\r\nPIDVID=P_MBN\r\n"
                                   "[BULK_0]\r\nFILE=bulk.inf\r\n"
                                   "[PIDVID_0]\r\nPIDVID=HALVNOTHING_PIDVID\r\nENUM=ROOT\r\n"
                                   "[BULKPIDVID_0]\r\nPIDVID=HALVNOTHING_BULK\r\nENUM=ROOT\r\n");
    // The csINF lines the program prints for the INF_0 and BULK_0 files, with the driver folder in
    // front.
    const std::string inf0 = "csINF='" + d + "\\inf0.inf'", bulk = "csINF='" + d + "\\bulk.inf'";
    const struct {
        const wchar_t* sw;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
        // How many times "RemoveDriver(" appears in this run's part of the log: 1 for /Uninstall,
        // /RemoveBulk and /Remove, 0 for the others.
        size_t removeDrivers; // RemoveDriver runs, one per removal entry
    } cases[] = {
        {L"/Install",
         {"InstallDriverInf, nOsVer=", inf0, "('P_INF')"},
         {"('P_UPDATE')", "('P_MBN')", bulk},
         0},
        {L"/Update", {"('P_UPDATE')"}, {"('P_MBN')", "('P_INF')", "InstallDriverInf"}, 0},
        {L"/UpdateMBN", {"('P_MBN')"}, {"('P_UPDATE')", "('P_INF')"}, 0},
        {L"/Uninstall", {"UninstallDriverInf, nOsVer=", inf0}, {bulk, "UpdateDriver"}, 1},
        {L"/RemoveBulk", {"UninstallDriverInf, nOsVer=", bulk}, {inf0, "UpdateDriver"}, 1},
        {L"/Remove", {}, {"csINF=", "UpdateDriver", "Driver store:"}, 1},
    };
    for (const auto& c : cases) {
        // The log's size before the run; substr(before) below then keeps only this run's lines.
        const size_t before = testsupport::ReadBytes(app.LogFile()).size();
        RUN_RESULT r = box.Run({c.sw});
        EXPECT_EQ(1u, r.dwExitCode);
        for (const std::string& s : c.shown)
            EXPECT_NE(std::string::npos, r.csOutput.find(s)) << Utf8(c.sw) << ": " << s << "\n" << r.csOutput;
        for (const std::string& s : c.notShown)
            EXPECT_EQ(std::string::npos, r.csOutput.find(s)) << Utf8(c.sw) << ": " << s << "\n" << r.csOutput;
        const std::string log = testsupport::ReadBytes(app.LogFile()).substr(before);
        size_t runs = 0;
        for (size_t p = log.find("RemoveDriver("); p != std::string::npos;
             p = log.find("RemoveDriver(", p + 1))
            ++runs;
        EXPECT_EQ(c.removeDrivers, runs) << Utf8(c.sw) << "\n" << log;
    }
}
