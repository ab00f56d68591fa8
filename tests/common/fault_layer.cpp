/*
 * Records the wrapped platform calls and the handles they hold, all under one recursive lock
 * because several threads call in at once. Enter numbers each call per site name and makes an
 * armed site fail when its name and occurrence match. Open and Close keep a multimap keyed by
 * family and handle value, so a close made by any call of the handle's family clears the entry. A
 * close with no matching entry is kept as a text line instead. g_pFaults points at the live
 * injector, through which the wrappers reach it.
 */
#include "fault_layer.h"

#include <algorithm>
#include <cstdio>

// Set by each new injector; cleared only by the injector it still points at, so an older one's
// destructor leaves a newer one current.
FaultInjector* g_pFaults = nullptr;

// Plural names, for messages that count handles per kind; "?" only for a value outside the enum.
const char* HeldKindName(HeldKind kind) {
    switch (kind) {
    case HeldKind::ScHandle:
        return "service control manager handles";
    case HeldKind::RegistryKey:
        return "registry keys";
    case HeldKind::File:
        return "files";
    case HeldKind::FileSearch:
        return "file searches";
    case HeldKind::Thread:
        return "threads";
    case HeldKind::Process:
        return "processes";
    case HeldKind::Token:
        return "tokens";
    case HeldKind::DeviceInfoList:
        return "device information lists";
    case HeldKind::Environment:
        return "environment blocks";
    case HeldKind::Event:
        return "events";
    case HeldKind::Mutex:
        return "mutexes";
    case HeldKind::Sockets:
        return "Windows Sockets start-ups";
    case HeldKind::SessionList:
        return "session lists";
    case HeldKind::CertStore:
        return "certificate stores";
    case HeldKind::CertContext:
        return "certificate contexts";
    case HeldKind::Module:
        return "driver-store library loads";
    case HeldKind::EventSource:
        return "event sources";
    }
    return "?";
}

Family FamilyOf(HeldKind kind) {
    switch (kind) {
    case HeldKind::ScHandle:
        return Family::Service;
    case HeldKind::RegistryKey:
        return Family::Registry;
    case HeldKind::FileSearch:
        return Family::FileSearch;
    case HeldKind::DeviceInfoList:
        return Family::DeviceInfo;
    case HeldKind::Environment:
        return Family::Environment;
    case HeldKind::Sockets:
        return Family::Sockets;
    case HeldKind::SessionList:
        return Family::SessionList;
    case HeldKind::CertStore:
        return Family::CertStore;
    case HeldKind::CertContext:
        return Family::CertContext;
    case HeldKind::Module:
        return Family::Module;
    case HeldKind::EventSource:
        return Family::EventLog;
    // File, Thread, Process, Token, Event and Mutex all fall here: CloseHandle closes each of
    // them.
    default:
        return Family::Kernel;
    }
}

FaultInjector::FaultInjector() {
    g_pFaults = this;
}

FaultInjector::~FaultInjector() {
    if (g_pFaults == this)
        g_pFaults = nullptr;
}

void FaultInjector::Arm(const CallSite& site, DWORD dwError) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each armed entry fails at most one call, and more than one may be armed.
    m_armed.push_back({site, dwError, false});
}

void FaultInjector::SetPhase(const std::string& phase) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_phase = phase;
}

void FaultInjector::PassThrough(const std::vector<std::string>& functions) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_passThrough.insert(functions.begin(), functions.end());
}

bool FaultInjector::Enter(const std::string& function, bool bFailable, DWORD* pdwError) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A pass-through call is neither numbered nor recorded.
    if (m_passThrough.count(function))
        return false;
    // Calls that cannot fail are numbered too, so occurrence 2 of "CreateFileW(read)" is the
    // second such call whatever its failability.
    const int n = ++m_counts[function];
    m_sites.push_back({function, n, bFailable, m_phase});
    for (Armed& armed : m_armed) {
        // Only the first unfired match fails the call; a second entry armed for the same site
        // never fires, since the count only grows.
        if (bFailable && !armed.bFired && armed.site.function == function && armed.site.occurrence == n) {
            armed.bFired = true;
            *pdwError = armed.dwError;
            return true;
        }
    }
    return false;
}

void FaultInjector::Open(HeldKind kind, const void* value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_opened[kind];
    // A multimap: the same value opened twice in one family keeps two entries, and each close
    // removes one.
    m_open.insert({{FamilyOf(kind), value}, kind});
}

void FaultInjector::Close(Family family, const void* value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto at = m_open.find({family, value});
    if (at == m_open.end()) {
        char sz[96];
        snprintf(sz, sizeof(sz), "family %d, value %p", static_cast<int>(family), value);
        m_badCloses.push_back(sz);
        return;
    }
    // The close is counted under the kind that was opened.
    ++m_closed[at->second];
    m_open.erase(at);
}

std::vector<CallSite> FaultInjector::Sites() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sites;
}

bool FaultInjector::Fired() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // False when nothing is armed, so a run with no armed site never reports that its faults
    // fired.
    return !m_armed.empty() &&
           std::all_of(m_armed.begin(), m_armed.end(), [](const Armed& a) { return a.bFired; });
}

std::map<HeldKind, int> FaultInjector::Opened() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_opened;
}

std::map<HeldKind, int> FaultInjector::Closed() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_closed;
}

std::vector<std::pair<HeldKind, const void*>> FaultInjector::StillOpen() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<std::pair<HeldKind, const void*>> open;
    // In key order, family then value, not in the order opened.
    for (const auto& entry : m_open)
        open.push_back({entry.second, entry.first.second});
    return open;
}

std::vector<std::string> FaultInjector::BadCloses() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_badCloses;
}
