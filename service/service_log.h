#pragma once
// The service's log and its small system helpers: the FirstTimeReboot flag under the brand key.
//
// The log is off unless the DWORD value SaveLog under HKLM\SOFTWARE\Tolvane (64-bit view) is
// non-zero when a run starts. Then every message goes to %ProgramData%\Tolvane\Senquill.log as one
// UTF-8 line with the local time, the process id and the thread id in front of it; past 1 MiB the
// file moves to Senquill.old.log and starts again. While it cannot be moved the log grows to 2 MiB
// at most; later lines are dropped, the first of them replaced by a line that says the log is full.
// The log is written only into a folder that no one but the system, the administrators and the
// program's own account can change, and never through a link.
#include <windows.h>

// Open log file while the log is on; null while it is off (then CMWriteLog formats nothing). The
// writers of every process take turns by a lock on one far byte of it.
extern HANDLE g_hLogFile;

// Reads the switch once and, when it is on and the file can be used, opens the log; makes the folder
// only for the system or an elevated command. A log that is already open stays as it is.
void CMOpenLog();

// Whether SaveLog switches the log on: a REG_DWORD of four bytes that is not zero.
bool CMLogSwitchedOn();

// Opens Senquill.log in the given folder as the log; false (and the log off) when it cannot be used:
// the folder is a link or can be changed by others, or the file is a link or has more than one name.
// A log that others may open (an older version made it so) is moved aside and made anew.
bool CMOpenLogInFolder(const wchar_t* pszFolder);

// Closes the log; it is off afterwards. Also done at process exit.
void CMCloseLog();

// Appends one formatted message (at most 511 characters; longer ones are cut) as one line.
void CMWriteLog(const wchar_t* format, ...);

// "[2014/03/05 09:07:03 004]": the time stamp in front of every line; returns its length.
int CMFormatLogStamp(char* pszStamp, size_t cchStamp, const SYSTEMTIME& stTime);

// 1: 32-bit Windows, 2: 64-bit Windows, 0: unknown processor architecture, -1: version query failed.
int CMGetOSBits();

// Value of FirstTimeReboot under the brand key; 0 when the key or the value is missing.
DWORD CMRegistryGetFlag();

// Deletes FirstTimeReboot under the brand key; always 1.
int CMRegistryDeleteFlag();

// The brand key that the two registry helpers use, chosen from CMGetOSBits.
const wchar_t* CMBrandKeyPath();
