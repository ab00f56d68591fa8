#pragma once
// Fault injection over the installer's platform table. Install() wraps every entry as it is at that
// moment (the real function or a test's fake), so that a run records the call sites it reaches (a
// function and its n-th call) and a later run can make one chosen call site fail with a chosen error
// code, the way that function reports a failure. The wrappers also count the handles the calls open
// and close, per kind, so that a run can show that everything it opened was closed. The driver-store
// library's entries are wrapped when the program looks them up, since they only exist once loaded.
// Files opened for writing (the log) and for reading (INF files) are call sites of their own:
// "CreateFileW" and "CreateFileW(read)".
#include "platform.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

enum class HeldKind { RegistryKey, File, FileSearch, DeviceInfoList, CertStore, CertContext, Module };

const char* HeldKindName(HeldKind kind);

struct CallSite {
    std::string function; // GetProcAddress carries the name looked up: "GetProcAddress(Name)"
    int occurrence = 0;   // 1 for the first call of that function in a run
    bool failable = true;
};

class FaultInjector {
  public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Wraps every entry of g_Platform (the caller restores the table).
    void Install();
    // The run makes this call site fail with this error code (more than one may be armed).
    void Arm(const CallSite& site, DWORD dwError);

    const std::vector<CallSite>& Sites() const { return m_sites; } // in the order reached
    bool Fired() const; // every armed call site was reached and made to fail
    const std::map<HeldKind, int>& Opened() const { return m_opened; }
    // Handles still open, and closes of handles that were not open (or of another kind).
    std::vector<std::pair<HeldKind, const void*>> StillOpen() const;
    const std::vector<std::string>& BadCloses() const { return m_badCloses; }

    // Used by the wrappers.
    bool Enter(const std::string& function, bool bFailable, DWORD* pdwError);
    void Open(HeldKind kind, const void* value);
    void Close(HeldKind kind, const void* value);

  private:
    std::vector<CallSite> m_sites;
    std::map<std::string, int> m_counts;
    struct Armed {
        CallSite site;
        DWORD dwError;
        bool bFired;
    };
    std::vector<Armed> m_armed;
    std::map<HeldKind, int> m_opened;
    std::multimap<std::pair<HeldKind, const void*>, int> m_open;
    std::vector<std::string> m_badCloses;
};

extern FaultInjector* g_pFaults;
