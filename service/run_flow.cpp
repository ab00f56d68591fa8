/*
 * Defines SenquillMain so that it ignores its arguments and returns 1.
 */
#include "run_flow.h"

int SenquillMain(int, wchar_t**) { return 1; }
