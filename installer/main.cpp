#include "run_flow.h"

int wmain(int argc, wchar_t** argv) {
    return HalvorenMain(argc, argv);
}
