#pragma once
// Ejecting the modem's virtual CD-ROM with vendor-marked SCSI START STOP UNIT requests, which makes
// the modem leave its first mode.
#include <windows.h>
#include <string>

constexpr DWORD kStopUnitRequestBytes = 100;
constexpr DWORD kFollowUpDelayMs = 15000;

// What one eject sequence came to, as the event log tells it: whether a request was taken, which road
// it went (one flagged request, or the pair), and whether the modem was seen leaving its CD-ROM mode;
// or the step that failed and its error.
struct EJECT_OUTCOME {
    bool bEjected = false;
    const wchar_t* pszRoad = L"";
    const wchar_t* pszSwitch = L"";
    const wchar_t* pszFailedStep = L"";
    DWORD dwError = ERROR_SUCCESS;
};

void DoEjectCDROM();
void SendStopUnit(std::wstring csPath, EJECT_OUTCOME* pOutcome = nullptr);

// "\\?\" + instance ID with '\' turned into '#' + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}".
std::wstring CdromDevicePath(const wchar_t* pszInstanceId);

// Fills the 100-byte pass-through request: header, no data, sense area at 80, CDB
// 0x1B 0x01 m1 m2 0x02 0x00.
void BuildStopUnitRequest(BYTE (&abRequest)[kStopUnitRequestBytes], BYTE bMarkerA, BYTE bMarkerB);
