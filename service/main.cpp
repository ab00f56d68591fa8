#include "run_flow.h"

int wmain(int argc, wchar_t** argv) { return SenquillMain(argc, argv); }
