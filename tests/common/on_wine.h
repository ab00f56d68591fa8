#pragma once
// Where a test accepts Wine's behaviour instead of Windows's, it says so with one marker, naming the
// difference, in the manner of Wine's own tests (todo_wine, broken()):
//
//     if (WineDiffers("GetProcessHandleCount answers 0")) { ...what Wine allows... } else { ...Windows... }
//
// On Windows the marker is false and the test holds Windows's behaviour; under Wine it is true and
// the run prints each difference it leaned on once. Where Wine's behaviour is certain, the Wine
// branch also checks that it is still so, so that a run says when Wine changes. The README's
// "Under Wine" section lists the differences so marked.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

// True when this test program runs under Wine (its ntdll exports wine_get_version).
inline bool OnWine() {
    static const bool bWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return bWine;
}

// The marker: OnWine(), and under Wine the difference printed once per run.
inline bool WineDiffers(const char* pszDifference) {
    if (!OnWine())
        return false;
    static std::mutex mutex;
    static std::set<std::string> named;
    std::lock_guard<std::mutex> lock(mutex);
    if (named.insert(pszDifference).second)
        printf("[under Wine] accepted: %s\n", pszDifference);
    return true;
}
