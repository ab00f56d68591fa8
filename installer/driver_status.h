#pragma once
// /Status: a read-only report of what the other switches would touch on this machine. The driver-store
// way, every package entry and where the store has it, the devices each device entry matches, and the
// test certificate in the machine's stores. Nothing is written, installed or removed.
#include <string>

// Reports every package family, every device entry and the certificate; every failure is a red line
// and the report goes on.
void ReportStatus(const std::wstring& csProgramFolder);
