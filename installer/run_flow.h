#pragma once
// The program's run: folders, Install.ini, log, Windows identity, then the one switch's row.
#include <string>

extern std::wstring g_csDRVPath;

// The body of wmain; returns the exit code: 1, but 0 when the framework can't be initialised, and for
// /Status 0 when what /Install puts in place is all there, 2 when not; for /RemoveCertificate 0 when
// the certificate is in neither store afterwards, 2 when it may still be.
int HalvorenMain(int argc, wchar_t** argv);
