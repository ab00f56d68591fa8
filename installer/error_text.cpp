/*
 * Turns a Win32 error code or HRESULT into display text: the system message table is asked first,
 * with the buffer allocated by the system and freed here, and a formatted fallback is built when
 * it yields nothing.
 */
#include "error_text.h"
#include <cstdio>

std::wstring ErrorText(DWORD dwCode) {
    LPWSTR pszMessage = nullptr;
    const DWORD nChars = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                        dwCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        reinterpret_cast<LPWSTR>(&pszMessage), 0, nullptr);
    if (nChars > 0 && pszMessage != nullptr) {
        std::wstring csText(pszMessage, nChars);
        LocalFree(pszMessage);
        // Only one trailing CRLF is removed, and a message that is just a line break is kept
        // whole.
        if (csText.size() > 1 && csText.back() == L'\n') {
            csText.pop_back();
            if (!csText.empty() && csText.back() == L'\r')
                csText.pop_back();
        }
        return csText;
    }
    if (pszMessage != nullptr)
        LocalFree(pszMessage);
    wchar_t szText[32] = {};
    // Codes above 0x80040200 up to 0x8004FFFF are numbered from that base, so 0x80040205 gives
    // "IDispatch error #5"; every other code is printed in hex.
    if (dwCode > 0x80040200u && dwCode <= 0x8004FFFFu)
        _snwprintf_s(szText, _countof(szText), _TRUNCATE, L"IDispatch error #%d",
                     static_cast<int>(dwCode - 0x80040200u));
    else
        _snwprintf_s(szText, _countof(szText), _TRUNCATE, L"Unknown error 0x%0lX",
                     static_cast<unsigned long>(dwCode));
    return szText;
}
