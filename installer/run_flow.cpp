#include "run_flow.h"

int HalvorenMain(int, wchar_t**) { return 1; }
