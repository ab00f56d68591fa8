/*
 * Checks that SenquillMain, given no arguments, returns 1.
 */
#include <gtest/gtest.h>
#include "run_flow.h"

TEST(RunFlow, ReturnsOne) { EXPECT_EQ(1, SenquillMain(0, nullptr)); }
