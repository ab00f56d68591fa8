#pragma once
// /Status: a read-only report of what the other switches would touch on this machine. The driver-store
// way, every package entry and where the store has it, the devices each device entry matches, and the
// test certificate in the machine's stores. Nothing is written, installed or removed.
#include <string>

// Reports every package family, every device entry and the certificate; every failure is a red line
// and the report goes on. True when everything /Install puts in place is there: every INF_n package
// in the driver store, every present device that an INF_n entry with NOUPDATE=FALSE names bound to a
// driver from that package, and the certificate in ROOT and TrustedPublisher (when the program's folder
// has modemtest.cer: production-signed drivers ship none); false when any of it is missing or could
// not be read.
bool ReportStatus(const std::wstring& csProgramFolder);
