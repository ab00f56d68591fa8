/*
 * Entry point: hands the wide arguments unchanged to SenquillMain and returns its result.
 */
#include "service_commands.h"

int wmain(int argc, wchar_t** argv) {
    return SenquillMain(argc, argv);
}
