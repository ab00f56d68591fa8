#pragma once
// Root-enumerated devices with chosen hardware IDs, made through the real setup API. Whatever is
// still there when the owner ends is removed. The hardware IDs the tests give them are made up
// (VID_1A2B, VID_1C4E, ...): no test names a real maker's device.
#include <windows.h>
#include <string>
#include <vector>

namespace testsupport {

// The setup class the test devices and the example INF files use.
extern const GUID kTestDeviceClass;

// Creates ROOT\<name>\NNNN with the given hardware IDs (first one most specific); returns its
// instance ID, or an empty string on failure.
std::wstring CreateRootDevice(const wchar_t* pszName, const std::vector<std::wstring>& hardwareIds);
bool DeviceExists(const std::wstring& instanceId);
bool RemoveDevice(const std::wstring& instanceId);
// The device's driver key (SPDRP_DRIVER), empty when no driver is bound.
std::wstring DeviceDriverKey(const std::wstring& instanceId);

// A ROOT device as the setup API lists it.
struct DEVICE_ROW {
    std::wstring instanceId;
    std::wstring firstHardwareId;
    std::wstring driverKey;
};
// ROOT devices whose first hardware ID contains the pattern (case of A-Z ignored).
std::vector<DEVICE_ROW> ListRootDevices(const std::wstring& pattern);

class TestDevices {
  public:
    TestDevices() = default;
    ~TestDevices();
    TestDevices(const TestDevices&) = delete;
    TestDevices& operator=(const TestDevices&) = delete;
    std::wstring Add(const std::vector<std::wstring>& hardwareIds);
    const std::vector<std::wstring>& Ids() const { return m_ids; }

  private:
    std::vector<std::wstring> m_ids;
};

} // namespace testsupport
