/*
 * Tests how the driver folder's Install.ini is read through the globals the readers share. Each
 * case writes the file, points g_csDRVPath at its folder, and checks what ReadIniConfig,
 * ReadInfList and ReadPidVidList leave in g_LogPath, g_csINIPath, g_arInstINF and g_arDevPVGUID.
 * In every test that reads lists, ReadIniConfig runs first and sets g_csINIPath. The cases cover
 * letter case in names, trimming, boolean and integer parsing, where a numbered list stops, and
 * the 259-character cut.
 */
#include <gtest/gtest.h>
#include "install_ini.h"
#include "run_flow.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {
// A driver folder with the given Install.ini text, made the current one for the readers.
class IniFixture : public ::testing::Test {
  protected:
    // Overwrites Install.ini in the same fixture folder on each call, so a table-driven test can
    // reuse one folder for all its rows.
    void Use(const std::string& text) {
        testsupport::WriteBytes(m_dir / L"Install.ini", text);
        g_csDRVPath = m_dir.Path();
    }
    TempDir m_dir;
};
} // namespace

TEST_F(IniFixture, ConfigNeedsANonEmptyApp) {
    // Row 2 shows that lowercase section and key names still match, and that spaces around a value
    // are dropped while an inner space stays. The last three rows fail for an empty APP (even with
    // other sections after it), a missing APP key and a missing CONFIG section. g_csINIPath is set
    // whether or not the read succeeds.
    const struct {
        const char* text;
        bool ok;
        const wchar_t* app;
    } cases[] = {
        {"[CONFIG]\r\nAPP=Tolvane\r\n", true, L"Tolvane"},
        {"[config]\r\napp = Tolvane Modem \r\n", true, L"Tolvane Modem"},
        {"[CONFIG]\r\nAPP=\r\n[INF_0]\r\nFILE=a.inf\r\n", false, L""},
        {"[CONFIG]\r\nOTHER=1\r\n", false, L""},
        {"[INF_0]\r\nFILE=a.inf\r\n", false, L""},
    };
    // Rows share one folder, so a failing row that expects an empty g_LogPath also shows the
    // earlier row's value is cleared, not kept.
    for (const auto& c : cases) {
        Use(c.text);
        EXPECT_EQ(c.ok, ReadIniConfig()) << c.text;
        EXPECT_EQ(c.app, g_LogPath) << c.text;
        EXPECT_EQ(m_dir / L"Install.ini", g_csINIPath);
    }
}

// With g_csDRVPath at a folder that doesn't exist, the config read fails. Both list readers return
// nothing to check except the globals, which stay empty.
TEST_F(IniFixture, MissingFileIsRejected) {
    g_csDRVPath = m_dir / L"nowhere";
    EXPECT_FALSE(ReadIniConfig());
    ReadInfList(L"INF");
    ReadPidVidList(L"PIDVID");
    EXPECT_TRUE(g_arInstINF.empty());
    EXPECT_TRUE(g_arDevPVGUID.empty());
}

// The rows trace the rules. FILE is joined to the driver folder with a backslash. WHQL, PREINST
// and NOUPDATE are true when absent (INF_0), empty (INF_5's WHQL) or "true" in any letter case,
// and false for FALSE, 1, yes or TRUEx. Require takes the leading digits (12abc gives 12), gives 0
// with no digits or when absent, and clamps to the int range (99999999999 gives 2147483647, its
// negative INT32_MIN).
TEST_F(IniFixture, InfEntriesTakeTheirValuesByTheRules) {
    Use("[CONFIG]\r\nAPP=T\r\n"
        "[INF_0]\r\nFILE=modem.inf\r\n"
        "[INF_1]\r\nFILE=sub\\net.inf\r\nWHQL=true\r\nPREINST=FALSE\r\nNOUPDATE=1\r\nPIDVID=USB\\VID_1&PID_"
        "2\r\n"
        "Require=12abc\r\n"
        "[INF_2]\r\nFILE=c.inf\r\nWHQL=yes\r\nPREINST=True\r\nNOUPDATE=TRUE\r\nRequire=-3\r\n"
        "[INF_3]\r\nFILE=d.inf\r\nWHQL=TRUEx\r\nRequire=abc\r\n"
        "[INF_4]\r\nFILE=e.inf\r\nRequire=99999999999\r\n"
        "[INF_5]\r\nFILE=f.inf\r\nRequire=-99999999999\r\nWHQL=\r\n");
    ASSERT_TRUE(ReadIniConfig());
    ReadInfList(L"INF");
    const std::wstring d = m_dir.Path();
    const struct {
        std::wstring inf;
        bool whql, preinst, noupdate;
        const wchar_t* pidvid;
        int require;
    } expected[] = {
        {d + L"\\modem.inf", true, true, true, L"", 0},
        {d + L"\\sub\\net.inf", true, false, false, L"USB\\VID_1&PID_2", 12},
        {d + L"\\c.inf", false, true, true, L"", -3},
        {d + L"\\d.inf", false, true, true, L"", 0},
        {d + L"\\e.inf", true, true, true, L"", 2147483647},
        {d + L"\\f.inf", true, true, true, L"", INT32_MIN},
    };
    // ASSERT stops the test before the loop could index expected past its end when the counts
    // differ.
    ASSERT_EQ(std::size(expected), g_arInstINF.size());
    for (size_t i = 0; i < g_arInstINF.size(); ++i) {
        const INST_INF& e = g_arInstINF[i];
        EXPECT_EQ(expected[i].inf, e.csINF) << i;
        EXPECT_EQ(expected[i].whql, e.bWHQL) << i;
        EXPECT_EQ(expected[i].preinst, e.bPREINST) << i;
        EXPECT_EQ(expected[i].noupdate, e.bNOUPDATE) << i;
        EXPECT_EQ(expected[i].pidvid, e.csPIDVID) << i;
        EXPECT_EQ(expected[i].require, e.iRequire) << i;
    }
}

// A list reads NAME_0, NAME_1 and so on, and stops at the first section whose key (FILE for INF,
// PIDVID for PIDVID) is missing or empty. In row 1, INF_0 and PIDVID_0 lack their keys, so
// everything after is ignored. In row 2, INF_2 is absent, so INF_3 is never reached (2), and the
// empty PIDVID_1 ends that list (1). In row 3, zero-padded names don't count as index 0.
TEST_F(IniFixture, ListsEndAtTheFirstSectionWithoutTheirKey) {
    const struct {
        const char* text;
        size_t infCount;
        size_t pidvidCount;
    } cases[] = {
        {"[INF_0]\r\nWHQL=TRUE\r\n[INF_1]\r\nFILE=b.inf\r\n[PIDVID_0]\r\nENUM=USB\r\n[PIDVID_1]\r\nPIDVID="
         "x\r\n",
         0, 0},
        {"[INF_0]\r\nFILE=a\r\n[INF_1]\r\nFILE=b\r\n[INF_3]\r\nFILE=d\r\n"
         "[PIDVID_0]\r\nPIDVID=x\r\n[PIDVID_1]\r\nPIDVID=\r\n[PIDVID_2]\r\nPIDVID=z\r\n",
         2, 1},
        {"[INF_00]\r\nFILE=a\r\n[PIDVID_00]\r\nPIDVID=x\r\n", 0, 0},
        {"[CONFIG]\r\nAPP=T\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        // Every row gets the same CONFIG prefix so the config read succeeds; its result isn't the
        // point here.
        Use(std::string("[CONFIG]\r\nAPP=T\r\n") + c.text);
        ReadIniConfig();
        ReadInfList(L"INF");
        ReadPidVidList(L"PIDVID");
        EXPECT_EQ(c.infCount, g_arInstINF.size()) << c.text;
        EXPECT_EQ(c.pidvidCount, g_arDevPVGUID.size()) << c.text;
    }
}

// Each reader call replaces its global list rather than appending. PIDVID gives two entries, then
// BULKPIDVID leaves one. INF gives two, UPDATE one, and a prefix with no sections (UPDATEMBN)
// leaves the list empty. ENUM is optional and comes back empty, and PIDVID text keeps its letter
// case.
TEST_F(IniFixture, RemovalEntriesAndASecondReaderCallReplaceTheList) {
    Use("[CONFIG]\r\nAPP=T\r\n"
        "[PIDVID_0]\r\nPIDVID=VID_1C4E&PID_0E51\r\nENUM=USB\r\n"
        "[PIDVID_1]\r\nPIDVID=vid_2e7a\r\n"
        "[BULKPIDVID_0]\r\nPIDVID=Bulk\r\nENUM=ROOT\r\n"
        "[INF_0]\r\nFILE=a.inf\r\n[INF_1]\r\nFILE=b.inf\r\n[UPDATE_0]\r\nFILE=u.inf\r\nPIDVID=p\r\n");
    ASSERT_TRUE(ReadIniConfig());
    ReadPidVidList(L"PIDVID");
    ASSERT_EQ(2u, g_arDevPVGUID.size());
    EXPECT_EQ(L"VID_1C4E&PID_0E51", g_arDevPVGUID[0].csPIDVID);
    EXPECT_EQ(L"USB", g_arDevPVGUID[0].csENUM);
    EXPECT_EQ(L"vid_2e7a", g_arDevPVGUID[1].csPIDVID);
    EXPECT_EQ(L"", g_arDevPVGUID[1].csENUM);
    ReadPidVidList(L"BULKPIDVID");
    ASSERT_EQ(1u, g_arDevPVGUID.size());
    EXPECT_EQ(L"Bulk", g_arDevPVGUID[0].csPIDVID);

    ReadInfList(L"INF");
    EXPECT_EQ(2u, g_arInstINF.size());
    ReadInfList(L"UPDATE");
    ASSERT_EQ(1u, g_arInstINF.size());
    EXPECT_EQ(m_dir / L"u.inf", g_arInstINF[0].csINF);
    EXPECT_EQ(L"p", g_arInstINF[0].csPIDVID);
    ReadInfList(L"UPDATEMBN");
    EXPECT_TRUE(g_arInstINF.empty());
}

// The cut to 259 characters happens when a value is read. The INF path is the folder, a backslash
// and 259 characters, so the cut comes before the join. A 300-digit Require clamps to 2147483647
// rather than wrapping.
TEST_F(IniFixture, LongValuesAreCutTo259Characters) {
    const std::string longName(400, 'n');
    Use("[CONFIG]\r\nAPP=" + longName + "\r\n[INF_0]\r\nFILE=" + longName + "\r\nPIDVID=" + longName +
        "\r\nRequire=" + std::string(300, '7') + "\r\n[PIDVID_0]\r\nPIDVID=" + longName +
        "\r\nENUM=" + longName + "\r\n");
    ASSERT_TRUE(ReadIniConfig());
    EXPECT_EQ(std::wstring(259, L'n'), g_LogPath);
    EXPECT_EQ(std::wstring(259, L'n'), GetIniString(L"INF_0", L"PIDVID", g_csINIPath.c_str()));
    ReadInfList(L"INF");
    ASSERT_EQ(1u, g_arInstINF.size());
    EXPECT_EQ(m_dir.Path() + L"\\" + std::wstring(259, L'n'), g_arInstINF[0].csINF);
    EXPECT_EQ(2147483647, g_arInstINF[0].iRequire);
    ReadPidVidList(L"PIDVID");
    ASSERT_EQ(1u, g_arDevPVGUID.size());
    EXPECT_EQ(259u, g_arDevPVGUID[0].csENUM.size());
}

// Three hundred sections are all read in order. The last entry checks both the index-to-section
// match and the Require value.
TEST_F(IniFixture, ManySectionsAreAllRead) {
    std::string text = "[CONFIG]\r\nAPP=T\r\n";
    for (int i = 0; i < 300; ++i)
        text += "[BULK_" + std::to_string(i) + "]\r\nFILE=f" + std::to_string(i) +
                ".inf\r\nRequire=" + std::to_string(i) + "\r\n";
    Use(text);
    ASSERT_TRUE(ReadIniConfig());
    ReadInfList(L"BULK");
    ASSERT_EQ(300u, g_arInstINF.size());
    EXPECT_EQ(m_dir / L"f299.inf", g_arInstINF[299].csINF);
    EXPECT_EQ(299, g_arInstINF[299].iRequire);
}

// GetIniBool called directly on a section of its own. A missing key (C) and an empty value (G)
// count as true, as does "true" in either case. 1, yes and FALSE are false.
TEST_F(IniFixture, GetIniBoolThroughTheProfileReader) {
    Use("[S]\r\nA=true\r\nB=TRUE\r\nD=1\r\nE=yes\r\nF=FALSE\r\nG=\r\n");
    const std::wstring file = m_dir / L"Install.ini";
    const struct {
        const wchar_t* key;
        bool expected;
    } cases[] = {{L"A", true},  {L"B", true},  {L"C", true}, {L"D", false},
                 {L"E", false}, {L"F", false}, {L"G", true}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, GetIniBool(L"S", c.key, file.c_str())) << testsupport::Utf8(c.key);
}
