#pragma once
// Fault injection over a program's platform table, shared by the two programs' test trees (test code
// only: the programs themselves share nothing). A tree's Install() wraps every entry of its table as
// it is at that moment (the real function or a test's fake), so that a run records the call sites it
// reaches (a function, what the call is for where that matters, and its n-th call) and a later run
// can make one chosen call site fail with a chosen error code, the way that function reports a
// failure. The wrappers also count the handles that the calls open and close, per kind, so that a
// run can show that everything it opened was closed.
#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

enum class HeldKind {
    ScHandle,
    RegistryKey,
    File,
    FileSearch,
    Thread,
    Process,
    Token,
    DeviceInfoList,
    Environment,
    Event,
    Mutex,
    Sockets,
    SessionList,
    CertStore,
    CertContext,
    Module,
    EventSource
};

const char* HeldKindName(HeldKind kind);

// Which call closes a handle: a handle is open until a call of its family closes it (CloseHandle
// closes every kind of kernel object).
enum class Family {
    Kernel,
    Service,
    Registry,
    FileSearch,
    DeviceInfo,
    Environment,
    Sockets,
    SessionList,
    CertStore,
    CertContext,
    Module,
    EventLog
};

Family FamilyOf(HeldKind kind);

struct CallSite {
    std::string function; // with what the call is for, where a tree's wrapper tells: "CreateFileW(read)"
    int occurrence = 0;   // 1 for the first call of that function (and purpose) in a run
    bool failable = true;
    std::string phase; // the scenario's step when it was reached, where the scenario marks them
};

class FaultInjector {
  public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // Wraps every entry of the tree's platform table (the caller restores the table). Each test tree
    // defines it for its own table.
    void Install();
    // The run makes this call site fail with this error code (more than one may be armed).
    void Arm(const CallSite& site, DWORD dwError);
    void SetPhase(const std::string& phase);
    // Calls of these functions are neither recorded nor made to fail: a sweep that judges other
    // calls leaves out those that, say, every log line makes.
    void PassThrough(const std::vector<std::string>& functions);

    std::vector<CallSite> Sites() const; // in the order reached
    bool Fired() const;                  // every armed call site was reached and made to fail
    std::map<HeldKind, int> Opened() const;
    std::map<HeldKind, int> Closed() const;
    // Handles still open, and closes of handles that were not open (or of another family).
    std::vector<std::pair<HeldKind, const void*>> StillOpen() const;
    std::vector<std::string> BadCloses() const;

    // Used by the wrappers.
    bool Enter(const std::string& function, bool bFailable, DWORD* pdwError);
    void Open(HeldKind kind, const void* value);
    void Close(Family family, const void* value);

  private:
    mutable std::recursive_mutex m_mutex; // the service's threads call in at the same time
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
    std::multimap<std::pair<Family, const void*>, HeldKind> m_open;
    std::vector<std::string> m_badCloses;
};

extern FaultInjector* g_pFaults;

// --- The wrappers, for a tree's Install() ---------------------------------------------------------

namespace faults {

// How a function reports failure.
enum class Fails {
    Zero,          // returns FALSE, null or 0 and sets the last error
    InvalidHandle, // returns INVALID_HANDLE_VALUE and sets the last error
    AllOnes,       // returns all bits set (INVALID_FILE_ATTRIBUTES) and sets the last error
    StatusCode,  // returns the error code itself (registry, shell folder creation, Windows Sockets start-up)
    SocketError, // returns SOCKET_ERROR and sets the (Windows Sockets) last error
    WaitFailed,  // returns WAIT_FAILED and sets the last error
    ConfigRet,   // returns CR_FAILURE
    HResult,     // returns the error code as an HRESULT
    Never,       // has no failure (no result, or one that is always TRUE)
};

template <typename R> R Failure(Fails fails, DWORD dwError) {
    constexpr long kSocketError = -1;     // SOCKET_ERROR
    constexpr unsigned kCrFailure = 0x13; // CR_FAILURE
    if (fails != Fails::StatusCode && fails != Fails::ConfigRet && fails != Fails::HResult)
        SetLastError(dwError); // WSAGetLastError reads the same per-thread value
    if constexpr (std::is_pointer_v<R>) {
        return fails == Fails::InvalidHandle ? reinterpret_cast<R>(INVALID_HANDLE_VALUE) : R{};
    } else if constexpr (std::is_integral_v<R>) {
        switch (fails) {
        case Fails::AllOnes:
            return static_cast<R>(~R{});
        case Fails::StatusCode:
            return static_cast<R>(dwError);
        case Fails::SocketError:
            return static_cast<R>(kSocketError);
        case Fails::WaitFailed:
            return static_cast<R>(WAIT_FAILED);
        case Fails::ConfigRet:
            return static_cast<R>(kCrFailure);
        case Fails::HResult:
            return static_cast<R>(HRESULT_FROM_WIN32(dwError));
        default:
            return R{};
        }
    } else {
        return R{};
    }
}

template <typename C, typename F> F EntryType(F C::*);

template <auto Member, typename Fn> struct Hook;

template <auto Member, typename R, typename... A> struct Hook<Member, R(WINAPI*)(A...)> {
    static inline R(WINAPI* inner)(A...) = nullptr;
    static inline const char* name = "";
    static inline Fails fails = Fails::Zero;
    static inline void (*before)(A...) = nullptr;         // closes count whether or not they succeed
    static inline void (*after)(R, A...) = nullptr;       // opens count when they succeed
    static inline std::string (*purpose)(A...) = nullptr; // "(what for)", from the arguments

    static R WINAPI Call(A... args) {
        if (before != nullptr) {
            const DWORD dwLast = GetLastError();
            before(args...);
            SetLastError(dwLast);
        }
        DWORD dwError = 0;
        const std::string site = purpose != nullptr ? name + purpose(args...) : std::string(name);
        if (g_pFaults->Enter(site, fails != Fails::Never, &dwError)) {
            // A close that reports failure has still let go of what it was given: the test process
            // must not keep a file, library or thread that the next run needs.
            if (before != nullptr)
                inner(args...);
            return Failure<R>(fails, dwError);
        }
        R result = inner(args...);
        if (after != nullptr) {
            const DWORD dwLast = GetLastError();
            after(result, args...);
            SetLastError(dwLast);
        }
        return result;
    }
};

template <auto Member, typename... A> struct Hook<Member, void(WINAPI*)(A...)> {
    static inline void(WINAPI* inner)(A...) = nullptr;
    static inline const char* name = "";
    static inline Fails fails = Fails::Never;
    static inline void (*before)(A...) = nullptr;
    static inline std::string (*purpose)(A...) = nullptr;

    static void WINAPI Call(A... args) {
        if (before != nullptr) {
            const DWORD dwLast = GetLastError();
            before(args...);
            SetLastError(dwLast);
        }
        DWORD dwError = 0;
        g_pFaults->Enter(name, false, &dwError);
        inner(args...);
    }
};

template <auto Member> using HookOf = Hook<Member, decltype(EntryType(Member))>;

// Replaces the table's entry by its wrapper; an empty entry stays empty.
template <auto Member, typename Table> void Wrap(Table& table, const char* pszName, Fails fails) {
    using H = HookOf<Member>;
    H::inner = table.*Member;
    H::name = pszName;
    H::fails = fails;
    table.*Member = table.*Member != nullptr ? &H::Call : nullptr;
}

template <auto Member, typename Table, typename After>
void WrapOpen(Table& table, const char* pszName, Fails fails, After after) {
    Wrap<Member>(table, pszName, fails);
    HookOf<Member>::after = after;
}

template <auto Member, typename Table, typename Before>
void WrapClose(Table& table, const char* pszName, Fails fails, Before before) {
    Wrap<Member>(table, pszName, fails);
    HookOf<Member>::before = before;
}

// A function whose calls serve different ends: each end is a call site of its own, named by what
// purpose makes of the arguments, so that a rule about it does not depend on how many calls of the
// function came before.
template <auto Member, typename Table, typename Purpose>
void WrapByPurpose(Table& table, const char* pszName, Fails fails, Purpose purpose) {
    Wrap<Member>(table, pszName, fails);
    HookOf<Member>::purpose = purpose;
}

inline void Held(HeldKind kind, const void* value) {
    g_pFaults->Open(kind, value);
}

inline void Released(Family family, const void* value) {
    g_pFaults->Close(family, value);
}

} // namespace faults
