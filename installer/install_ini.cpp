/*
 * Reads Install.ini through the profile API into the globals that the driver operations walk.
 * ReadIniConfig must run first, since it sets g_csINIPath from g_csDRVPath and both list readers
 * take the file from it. Each list reader then replaces its vector with numbered sections, read
 * until the first one whose key value is empty.
 */
#include "install_ini.h"
#include "run_flow.h"
#include "text_rules.h"
#include <string_view>

std::wstring g_csINIPath;
std::wstring g_LogPath;
std::vector<INST_INF> g_arInstINF;
std::vector<DEV_PVGUID> g_arDevPVGUID;

namespace {
// Every value read is capped at this many characters, so a longer INI value comes back cut.
constexpr DWORD kValueChars = MAX_PATH;

std::u16string_view U16(const std::wstring& s) {
    return {reinterpret_cast<const char16_t*>(s.data()), s.size()};
}

// Builds the numbered section name: prefix INF with n 2 gives INF_2.
std::wstring SectionName(const wchar_t* pszPrefix, size_t n) {
    return std::wstring(pszPrefix) + L"_" + std::to_wstring(n);
}
} // namespace

std::wstring GetIniString(const wchar_t* pszSection, const wchar_t* pszKey, const wchar_t* pszFile) {
    wchar_t szValue[kValueChars] = {};
    const DWORD nCopied = GetPrivateProfileStringW(pszSection, pszKey, L"", szValue, kValueChars, pszFile);
    // A missing key, a missing file and an empty value all come back as an empty string, which the
    // list readers take as the end of a list.
    if (nCopied == 0)
        return {};
    const std::u16string_view cut = textrules::CutText(
        {reinterpret_cast<const char16_t*>(szValue), wcsnlen(szValue, kValueChars)}, kValueChars);
    return {reinterpret_cast<const wchar_t*>(cut.data()), cut.size()};
}

bool GetIniBool(const wchar_t* pszSection, const wchar_t* pszKey, const wchar_t* pszFile) {
    return textrules::IniBool(U16(GetIniString(pszSection, pszKey, pszFile)));
}

bool ReadIniConfig() {
    g_csINIPath = g_csDRVPath + L"\\Install.ini";
    g_LogPath = GetIniString(L"CONFIG", L"APP", g_csINIPath.c_str());
    return !g_LogPath.empty();
}

void ReadInfList(const wchar_t* pszPrefix) {
    g_arInstINF.clear();
    g_arInstINF.shrink_to_fit();
    const wchar_t* pszFile = g_csINIPath.c_str();
    // Sections are read in order from 0, so a gap ends the list: with INF_0, INF_1 and INF_3
    // present, only the first two are read.
    for (size_t n = 0;; ++n) {
        const std::wstring csSection = SectionName(pszPrefix, n);
        const wchar_t* pszSection = csSection.c_str();
        const std::wstring csFile = GetIniString(pszSection, L"FILE", pszFile);
        if (csFile.empty())
            break;
        INST_INF stInstINF;
        stInstINF.csINF = g_csDRVPath + L"\\" + csFile;
        stInstINF.bWHQL = GetIniBool(pszSection, L"WHQL", pszFile);
        stInstINF.bPREINST = GetIniBool(pszSection, L"PREINST", pszFile);
        stInstINF.bNOUPDATE = GetIniBool(pszSection, L"NOUPDATE", pszFile);
        stInstINF.csPIDVID = GetIniString(pszSection, L"PIDVID", pszFile);
        const std::wstring csRequire = GetIniString(pszSection, L"Require", pszFile);
        // An absent Require value stays 0 instead of being parsed.
        stInstINF.iRequire =
            (!g_csINIPath.empty() && !csRequire.empty()) ? textrules::IniInt(U16(csRequire)) : 0;
        g_arInstINF.push_back(std::move(stInstINF));
    }
}

void ReadPidVidList(const wchar_t* pszPrefix) {
    g_arDevPVGUID.clear();
    g_arDevPVGUID.shrink_to_fit();
    const wchar_t* pszFile = g_csINIPath.c_str();
    for (size_t n = 0;; ++n) {
        const std::wstring csSection = SectionName(pszPrefix, n);
        DEV_PVGUID stDev;
        stDev.csPIDVID = GetIniString(csSection.c_str(), L"PIDVID", pszFile);
        if (stDev.csPIDVID.empty())
            break;
        stDev.csENUM = GetIniString(csSection.c_str(), L"ENUM", pszFile);
        g_arDevPVGUID.push_back(std::move(stDev));
    }
}
