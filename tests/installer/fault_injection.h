#pragma once
// Fault injection over the installer's platform table: the shared layer (tests/common/fault_layer.h),
// with every entry of the installer's table wrapped by FaultInjector::Install(). The driver-store
// library's entries are wrapped when the program looks them up, since they only exist once loaded.
// Calls that serve different ends are call sites of their own, named by what they are for: files
// opened for writing (the log) and for reading (INF files), "CreateFileW" and "CreateFileW(read)";
// the looked-up name, "GetProcAddress(Name)"; the file looked for, "GetFileAttributesW(DIFxAPI.dll)";
// the folder asked for, "SHGetSpecialFolderPathW(windows)"; the certificate store,
// "CertOpenStore(ROOT)"; a message's colour and the restore after it, "SetConsoleTextAttribute(colour)"
// and "SetConsoleTextAttribute(restore)".
#include "platform.h"

#include "fault_layer.h"
