#pragma once
// Install.ini: the [CONFIG] section and the two entry lists that the driver operations walk.
#include <windows.h>
#include <string>
#include <vector>

// One driver package to install, update or uninstall (INF, UPDATE, UPDATEMBN and BULK families).
struct INST_INF {
    std::wstring csINF; // driver folder + FILE
    bool bWHQL = true;
    bool bPREINST = true;
    bool bNOUPDATE = true;
    std::wstring csPIDVID;
    int iRequire = 0;
};

// One device pattern to remove (PIDVID and BULKPIDVID families).
struct DEV_PVGUID {
    std::wstring csPIDVID; // never empty in the list
    std::wstring csENUM;
};

extern std::wstring g_csINIPath;
extern std::wstring g_LogPath;
extern std::vector<INST_INF> g_arInstINF;
extern std::vector<DEV_PVGUID> g_arDevPVGUID;

// Sets g_csINIPath from the driver folder and g_LogPath from [CONFIG] APP; true when APP is not empty.
bool ReadIniConfig();
// Replaces g_arInstINF with the sections <prefix>_0, <prefix>_1, ... up to the first without FILE.
void ReadInfList(const wchar_t* pszPrefix);
// Replaces g_arDevPVGUID with the sections <prefix>_0, ... up to the first without PIDVID.
void ReadPidVidList(const wchar_t* pszPrefix);

std::wstring GetIniString(const wchar_t* pszSection, const wchar_t* pszKey, const wchar_t* pszFile);
bool GetIniBool(const wchar_t* pszSection, const wchar_t* pszKey, const wchar_t* pszFile);
