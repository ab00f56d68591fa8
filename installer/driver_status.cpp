#include "driver_status.h"
#include <windows.h>
#include <setupapi.h>
#include <wincrypt.h>
#include <cfgmgr32.h>
#include <map>
#include <string>
#include <vector>
#include "console_log.h"
#include "certificate.h"
#include "driver_remove.h"
#include "driver_store.h"
#include "error_text.h"
#include "install_ini.h"
#include "platform.h"
#include "text_rules.h"

namespace {
const wchar_t kOp[] = L"ReportStatus";
// Whether everything /Install puts in place was seen there; any part missing or not readable clears it.
bool g_bInPlace = true;
void NotInPlace() {
    g_bInPlace = false;
}
constexpr DWORD kPropertyChars = 1024; // hardware ID lists and descriptions, as RemoveDriver reads them
constexpr DWORD kDeviceIdChars = 200;  // the longest device instance ID, with its terminator

// One report line, on both channels.
void Say(WORD wColor, int nLine, const std::wstring& csText) {
    PrintConsole(wColor, L"%s\r\n", csText.c_str());
    g_TraceLog.Trace(L"%s(%d) %s", kOp, nLine, csText.c_str());
}

// "<system text>(0x%08x)", the way every result of the installer shows a code.
std::wstring Failure(DWORD dwCode) {
    wchar_t szCode[16] = {};
    _snwprintf_s(szCode, std::size(szCode), _TRUNCATE, L"(0x%08x)", static_cast<unsigned>(dwCode));
    return ErrorText(dwCode) + szCode;
}

std::wstring Quoted(const std::wstring& cs) {
    return L"'" + cs + L"'";
}

std::u16string Lower(const std::wstring& cs) {
    return textrules::AsciiLower({reinterpret_cast<const char16_t*>(cs.data()), cs.size()});
}

// --- Packages ------------------------------------------------------------------------------------

// Reports one package entry; returns its published names (none when it is not in the store or the
// lookup failed).
std::vector<std::wstring> ReportPackage(const std::wstring& csLabel, const INST_INF& stEntry,
                                        PublishedPackages& store) {
    const std::wstring csHead = csLabel + L" " + Quoted(stEntry.csINF) + L": ";
    const std::wstring csPidVid = stEntry.csPIDVID.empty() ? L"" : L", PIDVID " + Quoted(stEntry.csPIDVID);
    const PUBLISHED_PACKAGE& stFound = store.Find(stEntry.csINF.c_str());
    if (stFound.bPackageUnreadable) {
        const bool bMissing =
            stFound.dwError == ERROR_FILE_NOT_FOUND || stFound.dwError == ERROR_PATH_NOT_FOUND;
        Say(COLOR_RED, __LINE__,
            csHead + (bMissing ? L"not found in the driver folder: " : L"not readable: ") +
                Failure(stFound.dwError) + csPidVid);
        return {};
    }
    if (stFound.dwError != ERROR_SUCCESS) {
        Say(COLOR_RED, __LINE__,
            csHead + L"driver store not readable at " + Quoted(stFound.csFailedPath) + L": " +
                Failure(stFound.dwError) + csPidVid);
        return {};
    }
    if (stFound.arNames.empty()) {
        Say(COLOR_RED, __LINE__, csHead + L"found, not in the driver store" + csPidVid);
        return {};
    }
    std::wstring csNames;
    for (const std::wstring& csName : stFound.arNames)
        csNames += (csNames.empty() ? L"" : L", ") + csName;
    Say(COLOR_CYAN, __LINE__, csHead + L"found, in the driver store as " + csNames + csPidVid);
    // Under the entry's line: a copy that could not be read may be the package too.
    if (stFound.dwUnreadCopy != ERROR_SUCCESS)
        Say(COLOR_RED, __LINE__,
            L"  published copy " + Quoted(stFound.csUnreadCopy) + L" not readable: " +
                Failure(stFound.dwUnreadCopy));
    return stFound.arNames;
}

// --- Devices -------------------------------------------------------------------------------------

// A device of a list: what /Remove matches on, read for every device, and the report's line for it,
// read the first time an entry matches it.
enum class PRESENCE { Unknown, Present, Absent };

struct DEVICE {
    SP_DEVINFO_DATA stDev;
    std::u16string csHardwareIds; // the whole list, strings separated by nulls
    bool bCompatibleRead = false; // csCompatibleIds (or dwCompatibleError) is known
    std::u16string csCompatibleIds;
    DWORD dwCompatibleError = ERROR_SUCCESS;
    std::wstring csLine; // empty until read
    bool bFine = true;
    PRESENCE ePresence = PRESENCE::Unknown; // read with the line
    std::wstring csInf;                     // the driver's INF, read with the line; empty when none
};

// Every device under one enumerator (or under all), as /Remove would walk them. The list stays open
// while entries are reported, so that only the devices they match are read further.
struct DEVICE_LIST {
    HDEVINFO hSet = INVALID_HANDLE_VALUE;
    DWORD dwOpenError = ERROR_SUCCESS;
    DWORD dwEndError = ERROR_SUCCESS; // the walk stopped early with this code
    std::vector<DEVICE> arDevices;
    std::vector<std::wstring> arUnreadable; // devices whose hardware ID could not be read
};

// A text property; ERROR_INVALID_DATA (the device has none) gives an empty text and no failure.
DWORD ReadTextProperty(HDEVINFO hSet, SP_DEVINFO_DATA& stDev, DWORD dwProperty, std::wstring& csValue) {
    wchar_t szValue[kPropertyChars] = {};
    csValue.clear();
    // One character short of the buffer, so the text always ends in a null we put there.
    if (!g_Platform.SetupDiGetDeviceRegistryPropertyW(hSet, &stDev, dwProperty, nullptr,
                                                      reinterpret_cast<BYTE*>(szValue),
                                                      sizeof(szValue) - sizeof(wchar_t), nullptr)) {
        const DWORD dwCode = GetLastError();
        return dwCode == ERROR_INVALID_DATA ? ERROR_SUCCESS : dwCode;
    }
    csValue.assign(szValue, wcsnlen(szValue, kPropertyChars));
    return ERROR_SUCCESS;
}

// A string value of the driver's key; ERROR_FILE_NOT_FOUND when it has none.
DWORD ReadKeyText(HKEY hKey, const wchar_t* pszValue, std::wstring& csValue) {
    wchar_t szValue[MAX_PATH + 1] = {};
    DWORD dwType = 0;
    DWORD cbValue = MAX_PATH * sizeof(wchar_t);
    csValue.clear();
    const LSTATUS status = g_Platform.RegQueryValueExW(hKey, pszValue, nullptr, &dwType,
                                                       reinterpret_cast<BYTE*>(szValue), &cbValue);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    if (dwType != REG_SZ)
        return ERROR_INVALID_DATA;
    csValue.assign(szValue, wcsnlen(szValue, MAX_PATH));
    return ERROR_SUCCESS;
}

// "driver <key> from <inf>, version <v>", or what kept it from being read; csInf gets the INF's name.
std::wstring DriverText(HDEVINFO hSet, SP_DEVINFO_DATA& stDev, bool& bFine, std::wstring& csInf) {
    csInf.clear();
    std::wstring csKey;
    const DWORD dwRead = ReadTextProperty(hSet, stDev, SPDRP_DRIVER, csKey);
    if (dwRead != ERROR_SUCCESS) {
        bFine = false;
        return L"driver not readable: " + Failure(dwRead);
    }
    if (csKey.empty()) {
        bFine = false;
        return L"no driver";
    }
    std::wstring csText = L"driver " + csKey;
    HKEY hKey = nullptr;
    const std::wstring csPath = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + csKey;
    const LSTATUS status = g_Platform.RegOpenKeyExW(HKEY_LOCAL_MACHINE, csPath.c_str(), 0,
                                                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey);
    if (status != ERROR_SUCCESS) {
        bFine = false;
        return csText + L", driver key not readable: " + Failure(static_cast<DWORD>(status));
    }
    std::wstring csVersion;
    const DWORD dwInf = ReadKeyText(hKey, L"InfPath", csInf);
    const DWORD dwVersion = ReadKeyText(hKey, L"DriverVersion", csVersion);
    g_Platform.RegCloseKey(hKey);
    if (dwInf == ERROR_SUCCESS) {
        csText += L" from " + csInf;
    } else {
        csInf.clear();
        bFine = false;
        csText += L", INF not readable: " + Failure(dwInf);
    }
    if (dwVersion == ERROR_SUCCESS) {
        csText += L", version " + csVersion;
    } else if (dwVersion == ERROR_FILE_NOT_FOUND) {
        csText += L", version not recorded"; // Wine's setup API records none
    } else {
        bFine = false;
        csText += L", version not readable: " + Failure(dwVersion);
    }
    return csText;
}

std::wstring PresenceText(DEVINST hDevInst, bool& bFine, PRESENCE& ePresence) {
    ULONG nStatus = 0, nProblem = 0;
    const CONFIGRET cr = g_Platform.CM_Get_DevNode_Status(&nStatus, &nProblem, hDevInst, 0);
    ePresence = PRESENCE::Absent;
    if (cr == CR_NO_SUCH_DEVINST || cr == CR_NO_SUCH_DEVNODE)
        return L"not present";
    wchar_t sz[64] = {};
    if (cr != CR_SUCCESS) {
        ePresence = PRESENCE::Unknown;
        bFine = false;
        _snwprintf_s(sz, std::size(sz), _TRUNCATE, L"presence not known: CONFIGRET(0x%08x)",
                     static_cast<unsigned>(cr));
        return sz;
    }
    ePresence = PRESENCE::Present;
    if (!(nStatus & DN_HAS_PROBLEM))
        return L"present";
    bFine = false;
    _snwprintf_s(sz, std::size(sz), _TRUNCATE, L"present, problem code %u", static_cast<unsigned>(nProblem));
    return sz;
}

std::wstring InstanceId(HDEVINFO hSet, SP_DEVINFO_DATA& stDev, bool& bFine) {
    wchar_t szId[kDeviceIdChars] = {};
    if (g_Platform.SetupDiGetDeviceInstanceIdW(hSet, &stDev, szId, kDeviceIdChars, nullptr))
        return std::wstring(szId, wcsnlen(szId, kDeviceIdChars));
    bFine = false;
    return L"(instance ID not readable: " + Failure(GetLastError()) + L")";
}

// The report's line for a device: instance ID, description, presence and driver.
void ReadDeviceLine(HDEVINFO hSet, DEVICE& stDevice) {
    bool bFine = true;
    std::wstring csLine = L"  " + InstanceId(hSet, stDevice.stDev, bFine) + L" ";
    std::wstring csName;
    DWORD dwName = ReadTextProperty(hSet, stDevice.stDev, SPDRP_FRIENDLYNAME, csName);
    if (dwName == ERROR_SUCCESS && csName.empty())
        dwName = ReadTextProperty(hSet, stDevice.stDev, SPDRP_DEVICEDESC, csName);
    if (dwName == ERROR_SUCCESS) {
        csLine += Quoted(csName);
    } else {
        bFine = false;
        csLine += L"description not readable: " + Failure(dwName);
    }
    csLine += L", " + PresenceText(stDevice.stDev.DevInst, bFine, stDevice.ePresence);
    csLine += L", " + DriverText(hSet, stDevice.stDev, bFine, stDevice.csInf);
    stDevice.csLine = csLine;
    stDevice.bFine = bFine;
}

// A list of IDs (strings separated by nulls); ERROR_INVALID_DATA (the device has none) gives an empty
// list and no failure.
DWORD ReadIdList(HDEVINFO hSet, SP_DEVINFO_DATA& stDev, DWORD dwProperty, std::u16string& csList) {
    wchar_t szList[kPropertyChars] = {};
    csList.clear();
    // One character short of the buffer, so the list always ends in two nulls.
    if (!g_Platform.SetupDiGetDeviceRegistryPropertyW(hSet, &stDev, dwProperty, nullptr,
                                                      reinterpret_cast<BYTE*>(szList),
                                                      sizeof(szList) - sizeof(wchar_t), nullptr)) {
        const DWORD dwCode = GetLastError();
        return dwCode == ERROR_INVALID_DATA ? ERROR_SUCCESS : dwCode;
    }
    size_t n = 0;
    while (n + 1 < kPropertyChars && !(szList[n] == L'\0' && szList[n + 1] == L'\0'))
        ++n;
    csList.assign(reinterpret_cast<const char16_t*>(szList), n);
    return ERROR_SUCCESS;
}

void ReadDeviceList(const wchar_t* pszEnumerator, DEVICE_LIST& stList) {
    stList.hSet = g_Platform.SetupDiGetClassDevsW(nullptr, pszEnumerator, nullptr, DIGCF_ALLCLASSES);
    if (stList.hSet == INVALID_HANDLE_VALUE) {
        stList.dwOpenError = GetLastError();
        return;
    }
    for (DWORD dwIndex = 0;; ++dwIndex) {
        DEVICE stDevice;
        stDevice.stDev = {};
        stDevice.stDev.cbSize = sizeof(stDevice.stDev);
        if (!g_Platform.SetupDiEnumDeviceInfo(stList.hSet, dwIndex, &stDevice.stDev)) {
            const DWORD dwCode = GetLastError();
            if (dwCode != ERROR_NO_MORE_ITEMS)
                stList.dwEndError = dwCode;
            return;
        }
        // A device without hardware IDs is matched by no pattern, as in RemoveDriver; an update may
        // still name it by a compatible ID.
        const DWORD dwRead =
            ReadIdList(stList.hSet, stDevice.stDev, SPDRP_HARDWAREID, stDevice.csHardwareIds);
        if (dwRead != ERROR_SUCCESS) {
            bool bFine = true;
            stList.arUnreadable.push_back(InstanceId(stList.hSet, stDevice.stDev, bFine) +
                                          L" hardware ID not readable: " + Failure(dwRead));
            continue;
        }
        stList.arDevices.push_back(stDevice);
    }
}

// The device lists read so far, one per enumerator (A-Z case ignored), so that a machine's devices are
// walked once however many entries there are. Closes them all at its end.
class DeviceLists {
  public:
    DeviceLists() = default;
    DeviceLists(const DeviceLists&) = delete;
    DeviceLists& operator=(const DeviceLists&) = delete;
    ~DeviceLists() {
        for (auto& [csKey, stList] : m_lists) {
            if (stList.hSet != INVALID_HANDLE_VALUE)
                g_Platform.SetupDiDestroyDeviceInfoList(stList.hSet);
        }
    }
    DEVICE_LIST& Get(const std::wstring* pcsEnumerator) {
        const std::u16string csKey = pcsEnumerator == nullptr ? u"\1" : u"=" + Lower(*pcsEnumerator);
        auto at = m_lists.find(csKey);
        if (at == m_lists.end()) {
            at = m_lists.emplace(csKey, DEVICE_LIST{}).first;
            ReadDeviceList(pcsEnumerator != nullptr ? pcsEnumerator->c_str() : nullptr, at->second);
        }
        return at->second;
    }

  private:
    std::map<std::u16string, DEVICE_LIST> m_lists;
};

// Whether a device update with this hardware ID takes the device: one of its hardware or compatible
// IDs equals it, A-Z case ignored. Not known when its compatible IDs can't be read.
enum class BINDS { No, Yes, NotKnown };
BINDS UpdateWouldBind(HDEVINFO hSet, DEVICE& stDevice, const std::wstring& csPidVid) {
    const std::u16string_view csId(reinterpret_cast<const char16_t*>(csPidVid.data()), csPidVid.size());
    if (textrules::MultiStringHasIgnoreAsciiCase(stDevice.csHardwareIds, csId))
        return BINDS::Yes;
    if (!stDevice.bCompatibleRead) {
        stDevice.bCompatibleRead = true;
        stDevice.dwCompatibleError =
            ReadIdList(hSet, stDevice.stDev, SPDRP_COMPATIBLEIDS, stDevice.csCompatibleIds);
    }
    if (stDevice.dwCompatibleError != ERROR_SUCCESS)
        return BINDS::NotKnown;
    return textrules::MultiStringHasIgnoreAsciiCase(stDevice.csCompatibleIds, csId) ? BINDS::Yes : BINDS::No;
}

// The devices an entry names today: for a device entry those /Remove would remove (same list, same
// rule); for a package's PIDVID those its device update would bind (present, a hardware or compatible
// ID equal).
void ReportDevices(const std::wstring& csHead, const std::wstring& csPattern, bool bUpdate,
                   DEVICE_LIST& stList) {
    if (stList.dwOpenError != ERROR_SUCCESS) {
        Say(COLOR_RED, __LINE__, csHead + L"device list not readable: " + Failure(stList.dwOpenError));
        return;
    }
    const std::u16string_view csPattern16(reinterpret_cast<const char16_t*>(csPattern.data()),
                                          csPattern.size());
    std::vector<DEVICE*> arMatches;
    std::vector<DEVICE*> arNotKnown; // compatible IDs not readable
    for (DEVICE& stDevice : stList.arDevices) {
        if (!bUpdate) {
            if (RemoveDriverMatches(stDevice.csHardwareIds, csPattern16))
                arMatches.push_back(&stDevice);
            continue;
        }
        const BINDS eBinds = UpdateWouldBind(stList.hSet, stDevice, csPattern);
        if (eBinds == BINDS::NotKnown)
            arNotKnown.push_back(&stDevice);
        if (eBinds != BINDS::Yes)
            continue;
        if (stDevice.csLine.empty())
            ReadDeviceLine(stList.hSet, stDevice);
        if (stDevice.ePresence != PRESENCE::Absent)
            arMatches.push_back(&stDevice);
    }
    const bool bComplete =
        stList.dwEndError == ERROR_SUCCESS && stList.arUnreadable.empty() && arNotKnown.empty();
    const size_t n = arMatches.size();
    Say(bComplete ? COLOR_CYAN : COLOR_RED, __LINE__,
        csHead + (n == 0 ? L"no device" : std::to_wstring(n) + (n == 1 ? L" device" : L" devices")));
    for (DEVICE* pDevice : arMatches) {
        if (pDevice->csLine.empty())
            ReadDeviceLine(stList.hSet, *pDevice);
        Say(pDevice->bFine ? COLOR_CYAN : COLOR_RED, __LINE__, pDevice->csLine);
    }
    for (const std::wstring& csUnreadable : stList.arUnreadable)
        Say(COLOR_RED, __LINE__, L"  " + csUnreadable);
    for (DEVICE* pDevice : arNotKnown) {
        bool bFine = true;
        Say(COLOR_RED, __LINE__,
            L"  " + InstanceId(stList.hSet, pDevice->stDev, bFine) + L" compatible IDs not readable: " +
                Failure(pDevice->dwCompatibleError));
    }
    if (stList.dwEndError != ERROR_SUCCESS)
        Say(COLOR_RED, __LINE__, L"  device list ended early: " + Failure(stList.dwEndError));
}

struct DEVICE_ENTRY {
    std::wstring csLabel;
    std::wstring csPattern;
    bool bAllEnumerators; // a package's PIDVID: the update looks at present devices of every enumerator
    std::wstring csEnum;
};

void ReportDeviceEntry(const DEVICE_ENTRY& stEntry, DeviceLists& lists) {
    const std::wstring csWhere = stEntry.bAllEnumerators ? L"every enumerator" : Quoted(stEntry.csEnum);
    const std::wstring csHead =
        stEntry.csLabel + L" " + Quoted(stEntry.csPattern) + L" under " + csWhere + L": ";
    ReportDevices(csHead, stEntry.csPattern, stEntry.bAllEnumerators,
                  lists.Get(stEntry.bAllEnumerators ? nullptr : &stEntry.csEnum));
}

// --- What /Install bound --------------------------------------------------------------------------

// A package entry whose update /Install makes: its hardware ID and the names it is published under.
struct BINDING {
    std::wstring csPidVid;
    std::vector<std::wstring> arNames;
};

// Every present device that an update of the package would take has a driver from the package.
void CheckBinding(const BINDING& stBinding, DeviceLists& lists) {
    DEVICE_LIST& stList = lists.Get(nullptr);
    if (stList.dwOpenError != ERROR_SUCCESS || stList.dwEndError != ERROR_SUCCESS ||
        !stList.arUnreadable.empty()) {
        NotInPlace(); // a device that was not read may be one of them
        return;
    }
    for (DEVICE& stDevice : stList.arDevices) {
        const BINDS eBinds = UpdateWouldBind(stList.hSet, stDevice, stBinding.csPidVid);
        if (eBinds == BINDS::NotKnown)
            NotInPlace(); // said in red where the entry's devices were reported
        if (eBinds != BINDS::Yes)
            continue;
        if (stDevice.csLine.empty())
            ReadDeviceLine(stList.hSet, stDevice);
        if (stDevice.ePresence == PRESENCE::Absent)
            continue;
        bool bFromPackage = false;
        for (const std::wstring& csName : stBinding.arNames)
            bFromPackage = bFromPackage ||
                           (!stDevice.csInf.empty() && _wcsicmp(csName.c_str(), stDevice.csInf.c_str()) == 0);
        if (stDevice.ePresence == PRESENCE::Unknown || !bFromPackage)
            NotInPlace();
    }
}

// --- Certificate ---------------------------------------------------------------------------------

void ReportStore(const wchar_t* pszStore, const CRYPT_HASH_BLOB& stThumbprint) {
    const std::wstring csStore = pszStore;
    HCERTSTORE hStore = g_Platform.CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, pszStore);
    if (hStore == nullptr) {
        NotInPlace();
        Say(COLOR_RED, __LINE__,
            L"Certificate store " + csStore + L" not readable: " + Failure(GetLastError()));
        return;
    }
    PCCERT_CONTEXT pFound = g_Platform.CertFindCertificateInStore(
        hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &stThumbprint, nullptr);
    if (pFound != nullptr) {
        Say(COLOR_CYAN, __LINE__, L"Certificate in " + csStore);
        g_Platform.CertFreeCertificateContext(pFound);
    } else {
        const DWORD dwCode = GetLastError();
        NotInPlace();
        if (dwCode == static_cast<DWORD>(CRYPT_E_NOT_FOUND))
            Say(COLOR_RED, __LINE__, L"Certificate not in " + csStore);
        else
            Say(COLOR_RED, __LINE__, L"Certificate store " + csStore + L" not searched: " + Failure(dwCode));
    }
    g_Platform.CertCloseStore(hStore, 0);
}

void ReportCertificate(const std::wstring& csProgramFolder) {
    if (csProgramFolder.empty()) {
        // As /Install: without the program's folder there is no certificate file to take.
        NotInPlace();
        Say(COLOR_RED, __LINE__, L"Certificate: program folder unknown, no modemtest.cer");
        return;
    }
    const std::wstring csPath = csProgramFolder + L"\\modemtest.cer";
    const std::wstring csHead = L"Certificate " + Quoted(csPath) + L": ";
    // The certificate query can't tell a missing file from one that is not a certificate.
    if (g_Platform.GetFileAttributesW(csPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwCode = GetLastError();
        // Production-signed drivers come without one: then there is no certificate to look for, and
        // its absence is no fault of the installation.
        if (dwCode == ERROR_FILE_NOT_FOUND || dwCode == ERROR_PATH_NOT_FOUND) {
            Say(COLOR_CYAN, __LINE__, csHead + L"no test certificate shipped");
            return;
        }
        NotInPlace();
        Say(COLOR_RED, __LINE__, csHead + L"not readable: " + Failure(dwCode));
        return;
    }
    PCCERT_CONTEXT pCert = nullptr;
    if (!ReadCertificateFile(csPath.c_str(), pCert)) {
        const DWORD dwCode = GetLastError();
        const bool bMissing = dwCode == ERROR_FILE_NOT_FOUND || dwCode == ERROR_PATH_NOT_FOUND;
        NotInPlace();
        Say(COLOR_RED, __LINE__,
            csHead + (bMissing ? L"not found: " : L"not a certificate: ") + Failure(dwCode));
        return;
    }
    if (pCert == nullptr) {
        NotInPlace();
        Say(COLOR_RED, __LINE__, csHead + L"not a certificate");
        return;
    }
    BYTE abHash[20] = {};
    DWORD cbHash = sizeof(abHash);
    if (!g_Platform.CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, abHash, &cbHash)) {
        NotInPlace();
        Say(COLOR_RED, __LINE__, csHead + L"thumbprint not readable: " + Failure(GetLastError()));
        g_Platform.CertFreeCertificateContext(pCert);
        return;
    }
    wchar_t szHex[2 * sizeof(abHash) + 1] = {};
    for (DWORD i = 0; i < cbHash && i < sizeof(abHash); ++i)
        _snwprintf_s(szHex + 2 * i, 3, _TRUNCATE, L"%02X", abHash[i]);
    Say(COLOR_CYAN, __LINE__, csHead + L"thumbprint " + szHex);
    const CRYPT_HASH_BLOB stThumbprint = {cbHash, abHash};
    ReportStore(L"ROOT", stThumbprint);
    ReportStore(L"TrustedPublisher", stThumbprint);
    g_Platform.CertFreeCertificateContext(pCert);
}
} // namespace

bool ReportStatus(const std::wstring& csProgramFolder) {
    g_TraceLog.Trace(L"%s(%d) Start!", kOp, __LINE__);
    g_bInPlace = true;
    std::vector<DEVICE_ENTRY> arDevices;
    std::vector<BINDING> arBindings;
    PublishedPackages store;
    for (const wchar_t* pszFamily : {L"INF", L"UPDATE", L"UPDATEMBN", L"BULK"}) {
        ReadInfList(pszFamily);
        const bool bInstalled = wcscmp(pszFamily, L"INF") == 0; // the packages /Install puts in place
        for (size_t i = 0; i < g_arInstINF.size(); ++i) {
            const std::wstring csLabel = std::wstring(pszFamily) + L"_" + std::to_wstring(i);
            const std::vector<std::wstring> arNames = ReportPackage(csLabel, g_arInstINF[i], store);
            if (bInstalled && arNames.empty())
                NotInPlace();
            // As /Install: a device update only for NOUPDATE=FALSE with a hardware ID.
            if (bInstalled && !arNames.empty() && !g_arInstINF[i].bNOUPDATE &&
                !g_arInstINF[i].csPIDVID.empty())
                arBindings.push_back({g_arInstINF[i].csPIDVID, arNames});
            if (!g_arInstINF[i].csPIDVID.empty())
                arDevices.push_back({csLabel + L" PIDVID", g_arInstINF[i].csPIDVID, true, {}});
        }
    }
    for (const wchar_t* pszFamily : {L"PIDVID", L"BULKPIDVID"}) {
        ReadPidVidList(pszFamily);
        for (size_t i = 0; i < g_arDevPVGUID.size(); ++i)
            arDevices.push_back({std::wstring(pszFamily) + L"_" + std::to_wstring(i),
                                 g_arDevPVGUID[i].csPIDVID, false, g_arDevPVGUID[i].csENUM});
    }
    DeviceLists lists;
    for (const DEVICE_ENTRY& stEntry : arDevices)
        ReportDeviceEntry(stEntry, lists);
    for (const BINDING& stBinding : arBindings)
        CheckBinding(stBinding, lists);
    ReportCertificate(csProgramFolder);
    g_TraceLog.Trace(L"%s(%d) End!", kOp, __LINE__);
    return g_bInPlace;
}
