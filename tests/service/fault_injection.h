#pragma once
// Fault injection over the service's platform table: the shared layer (tests/common/fault_layer.h),
// with every entry of the service's table wrapped by FaultInjector::Install().
#include "platform.h"

#include "fault_layer.h"

#include <string>
#include <vector>

// The calls that each line of an open log makes.
extern const std::vector<std::string> kLogLineCalls;
