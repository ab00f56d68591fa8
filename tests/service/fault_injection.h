#pragma once
// Fault injection over the platform table. Install() wraps every entry as it is at that moment
// (the real function or a test's fake), so that a run records the call sites it reaches (a
// function and its n-th call) and a later run can make one chosen call site fail with a chosen
// error code, the way that function reports a failure. The wrappers also count the handles that
// the calls open and close, per kind, so that a run can show that everything it opened was closed.
#include "platform.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

enum class HeldKind {
    ScHandle,
    RegistryKey,
    File,
    Thread,
    Process,
    Token,
    DeviceInfoList,
    Environment,
    Event,
    Mutex,
    Sockets,
    SessionList
};

const char* HeldKindName(HeldKind kind);

struct CallSite {
    std::string function;
    int occurrence = 0; // 1 for the first call of that function in a run
    std::string phase;  // the scenario's step when it was first reached
    bool failable = true;
};

class FaultInjector {
  public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Wraps every entry of g_Platform (the caller's fixture restores the table).
    void Install();
    // The next run makes this call site fail with this error code (more than one may be armed).
    void Arm(const CallSite& site, DWORD dwError);
    void SetPhase(const std::string& phase);
    // Calls of these functions are neither recorded nor made to fail: a sweep that judges other
    // calls leaves out those that every log line makes.
    void PassThrough(const std::vector<std::string>& functions);

    std::vector<CallSite> Sites() const; // in the order first reached
    bool Fired() const;                  // every armed call site was reached and made to fail
    std::map<HeldKind, int> Opened() const;
    std::map<HeldKind, int> Closed() const;
    // Handles still open, and closes of handles that were not open (or of another kind).
    std::vector<std::pair<HeldKind, const void*>> StillOpen() const;
    std::vector<std::string> BadCloses() const;

    // Used by the wrappers.
    bool Enter(const char* pszFunction, bool bFailable, DWORD* pdwError);
    void Open(HeldKind kind, const void* value);
    void Close(int family, const void* value);

  private:
    mutable std::recursive_mutex m_mutex;
    std::vector<CallSite> m_sites;
    std::map<std::string, int> m_counts;
    std::string m_phase;
    std::set<std::string> m_passThrough;
    struct Armed {
        CallSite site;
        DWORD dwError;
        bool bFired;
    };
    std::vector<Armed> m_armed;
    std::map<HeldKind, int> m_opened, m_closed;
    std::multimap<std::pair<int, const void*>, HeldKind> m_open;
    std::vector<std::string> m_badCloses;
};

extern FaultInjector* g_pFaults;

// The calls that each line of an open log makes.
extern const std::vector<std::string> kLogLineCalls;
