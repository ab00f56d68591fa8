/*
 * Makes, finds and removes root-enumerated test devices through the setup API. CreateRootDevice
 * registers a device with the test class and the given hardware IDs, and returns the instance ID
 * the system generated. WithDevice opens one device by that ID and runs a callback on it;
 * DeviceExists, RemoveDevice and DeviceDriverKey are built on it. ListRootDevices enumerates the
 * ROOT branch instead. TestDevices keeps each ID its Add returns and removes those still present
 * when it is destroyed.
 */
#include "test_devices.h"
#include <setupapi.h>

namespace {
constexpr DWORD kDeviceIdChars = 200; // the longest device instance ID, with its terminator
}

namespace testsupport {

// {8F1C1B2E-5A4D-4C1E-9A0B-2F3D4E5A6B7C}
const GUID kTestDeviceClass = {0x8f1c1b2e, 0x5a4d, 0x4c1e, {0x9a, 0x0b, 0x2f, 0x3d, 0x4e, 0x5a, 0x6b, 0x7c}};

std::wstring CreateRootDevice(const wchar_t* pszName, const std::vector<std::wstring>& hardwareIds) {
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(&kTestDeviceClass, nullptr);
    if (hSet == INVALID_HANDLE_VALUE)
        return {};
    std::wstring id;
    SP_DEVINFO_DATA d = {};
    d.cbSize = sizeof(d);
    // The hardware IDs as a REG_MULTI_SZ: each ID ends in a null and one more null ends the list,
    // e.g. {A, B} gives A\0B\0\0, which is 5 characters or 10 bytes.
    std::wstring multi;
    for (const std::wstring& h : hardwareIds)
        multi += h + L'\0';
    multi += L'\0';
    // The steps are chained, so a failure at any one of them leaves id empty; DICD_GENERATE_ID
    // lets the system choose the instance number.
    if (SetupDiCreateDeviceInfoW(hSet, pszName, &kTestDeviceClass, nullptr, nullptr, DICD_GENERATE_ID, &d) &&
        SetupDiSetDeviceRegistryPropertyW(hSet, &d, SPDRP_HARDWAREID,
                                          reinterpret_cast<const BYTE*>(multi.data()),
                                          static_cast<DWORD>(multi.size() * sizeof(wchar_t))) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, hSet, &d)) {
        wchar_t sz[kDeviceIdChars] = {};
        if (SetupDiGetDeviceInstanceIdW(hSet, &d, sz, kDeviceIdChars, nullptr))
            id = sz;
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return id;
}

namespace {
// Runs fn on the opened device; false when it can't be opened.
template <typename F> bool WithDevice(const std::wstring& instanceId, F fn) {
    // There is no class filter, so a device of any class can be opened by its ID.
    HDEVINFO hSet = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (hSet == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINFO_DATA d = {};
    d.cbSize = sizeof(d);
    bool ok = SetupDiOpenDeviceInfoW(hSet, instanceId.c_str(), nullptr, 0, &d) != FALSE;
    if (ok)
        ok = fn(hSet, d);
    SetupDiDestroyDeviceInfoList(hSet);
    return ok;
}
} // namespace

bool DeviceExists(const std::wstring& instanceId) {
    return WithDevice(instanceId, [](HDEVINFO, SP_DEVINFO_DATA&) { return true; });
}

bool RemoveDevice(const std::wstring& instanceId) {
    return WithDevice(instanceId, [](HDEVINFO h, SP_DEVINFO_DATA& d) {
        return SetupDiCallClassInstaller(DIF_REMOVE, h, &d) != 0;
    });
}

std::wstring DeviceDriverKey(const std::wstring& instanceId) {
    std::wstring key;
    WithDevice(instanceId, [&](HDEVINFO h, SP_DEVINFO_DATA& d) {
        wchar_t sz[512] = {};
        // The size is one wchar_t less than the buffer, so the zeroed last character always ends
        // the string.
        if (SetupDiGetDeviceRegistryPropertyW(h, &d, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(sz),
                                              sizeof(sz) - sizeof(wchar_t), nullptr))
            key = sz;
        return true;
    });
    return key;
}

std::vector<DEVICE_ROW> ListRootDevices(const std::wstring& pattern) {
    std::vector<DEVICE_ROW> rows;
    // Without DIGCF_PRESENT, devices that are not present now are listed too.
    HDEVINFO h = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (h == INVALID_HANDLE_VALUE)
        return rows;
    std::wstring lowerPattern = pattern;
    CharLowerW(lowerPattern.data());
    SP_DEVINFO_DATA d = {};
    d.cbSize = sizeof(d);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(h, i, &d); ++i) {
        wchar_t hw[1024] = {};
        SetupDiGetDeviceRegistryPropertyW(h, &d, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(hw),
                                          sizeof(hw) - sizeof(wchar_t), nullptr);
        // Only the first hardware ID takes part, because the string stops at the first null of the
        // multi-string; an empty pattern matches every device.
        std::wstring lower = hw;
        CharLowerW(lower.data());
        if (lower.find(lowerPattern) == std::wstring::npos)
            continue;
        DEVICE_ROW row;
        row.firstHardwareId = hw;
        wchar_t id[kDeviceIdChars] = {};
        SetupDiGetDeviceInstanceIdW(h, &d, id, kDeviceIdChars, nullptr);
        row.instanceId = id;
        wchar_t drv[512] = {};
        if (SetupDiGetDeviceRegistryPropertyW(h, &d, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(drv),
                                              sizeof(drv) - sizeof(wchar_t), nullptr))
            row.driverKey = drv;
        rows.push_back(row);
    }
    SetupDiDestroyDeviceInfoList(h);
    return rows;
}

TestDevices::~TestDevices() {
    for (const std::wstring& id : m_ids) {
        // Devices a test has already removed are skipped.
        if (DeviceExists(id))
            RemoveDevice(id);
    }
}

std::wstring TestDevices::Add(const std::vector<std::wstring>& hardwareIds) {
    // A failed creation returns an empty string and is not kept for removal.
    std::wstring id = CreateRootDevice(L"HALVORENTEST", hardwareIds);
    if (!id.empty())
        m_ids.push_back(id);
    return id;
}

} // namespace testsupport
