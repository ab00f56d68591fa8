#pragma once
// The service in this test process with the simulated modem around it: the fixture of the tests that
// drive the real runtime (control handler, init thread, workers) with the modem's device events.
#include "service_test_support.h"

#include "modem_model.h"

#include <memory>
#include <string>
#include <vector>

// Stands in for the service control manager: the status handle it gives and the states reported.
class ModemServiceTest : public ServiceTest {
  public:
    static const SERVICE_STATUS_HANDLE kStatusHandle; // what the faked control manager hands out

  protected:
    // No flag left in the registry, the modem model installed (absent until a test plugs it in), the
    // control manager's side faked, the service's globals as at process start.
    void SetUp() override;
    void TearDown() override;

    // What RunService and the dispatcher do, without a control manager: the running report, then
    // the init thread to its end (registration, callback, first detection).
    void StartService();
    // Delivers every event the devices made, and those that follow from them, one at a time as the
    // control manager would; returns how many.
    int DeliverEvents();
    // The model's recorded calls that start with the prefix.
    size_t CountCalls(const std::wstring& prefix) const;
    // The states the service reported, in order.
    static const std::vector<DWORD>& ReportedStates();

    std::unique_ptr<ModemModel> m_pModem;
};
