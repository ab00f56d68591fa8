/*
 * Declares SenquillMain, which takes the wide argument count and vector and returns an int.
 */
#pragma once

int SenquillMain(int argc, wchar_t** argv);
