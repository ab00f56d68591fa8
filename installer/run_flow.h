#pragma once

int HalvorenMain(int argc, wchar_t** argv);
