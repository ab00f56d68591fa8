#pragma once
#include <windows.h>
#include <string>

// The words for a Win32 error code or an HRESULT: the system's message without its line break, or
// "IDispatch error #n" / "Unknown error 0x..." when the system has none.
std::wstring ErrorText(DWORD dwCode);
