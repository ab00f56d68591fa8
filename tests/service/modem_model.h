#pragma once
// A simulated modem and the machine around it, installed into the platform table.
//
// First mode: a composite USB device (VID_3A9C&PID_B710), its mass-storage interface, and below it
// a virtual CD-ROM (vendor VIRTUAL) that exposes the CD-ROM interface class. A vendor-marked eject
// request makes the modem leave the first mode (at once, or after a chosen time has passed on the
// recorded sleeps and waits); it then shows its network mode (VID_3A9C&PID_B712) whose interface 0, the
// network adapter, arrives. Its web interface's host name resolves after a chosen number of
// failed lookups, and only while the modem is in network mode. Users can be logged on in chosen
// sessions. Every platform call the service makes is recorded in order.
#include "platform.h"

#include <map>
#include <mutex>
#include <utility>
#include <set>
#include <string>
#include <vector>

class ModemModel {
  public:
    enum class Mode { Absent, First, Network };

    struct Device {
        std::wstring id;
        int parent = -1; // index, or -1
        bool cdromInterface = false;
        bool cdromClass = false; // setup class CDROM
        bool present = false;
        bool modem = false; // belongs to the modem (first or network mode)
        Mode mode = Mode::Absent;
    };

    struct Event {
        DWORD eventType;
        std::wstring name;
    };

    struct Request { // one DeviceIoControl call
        DWORD code;
        DWORD inBytes, outBytes;
        bool sameBuffer;
        std::vector<BYTE> bytes;
    };

    ModemModel();
    ~ModemModel();

    // Puts the fakes into g_Platform (the caller's fixture restores the table).
    void Install();

    // The modem appears in the given mode; arrivals for its interfaces are queued.
    void PlugIn(Mode mode);
    void Unplug();
    Mode CurrentMode() const;
    // A CD-ROM of some other maker that also calls itself VIRTUAL.
    void AddForeignVirtualCdrom();
    // A CD-ROM with no parents, as Wine shows one (its parents can't be read there); with modem
    // true it is the modem's, in first mode.
    void AddCdrom(const std::wstring& id, bool modem);

    // Events the devices produced, oldest first; taking them empties the queue.
    std::vector<Event> TakeEvents();

    // --- settings a test chooses -------------------------------------------------------------
    DWORD msToSwitch = 0;                // time after a marked eject until the mode changes
    int lookupsBeforeResolve = 0;        // failed host lookups before the name resolves
    bool resolveToIpv6 = false;          // the name resolves, but not to IPv4
    std::set<DWORD> loggedOnSessions{1}; // sessions that have a user (a token to give)
    // The sessions the system lists, in its order. Empty: session 0 (the services', disconnected),
    // then every session of loggedOnSessions, active.
    std::vector<std::pair<DWORD, WTS_CONNECTSTATE_CLASS>> sessions;
    DWORD failEnumerateSessions = 0;
    bool emptySessionList = false; // the listing succeeds without any session, as under Wine
    DWORD consoleSession = 1;      // 0xFFFFFFFF: none attached to the console
    DWORD failParent = 0;          // CM_Get_Parent fails with this (as under Wine)
    DWORD failWsaStartup = 0;
    DWORD failDuplicateToken = 0;
    DWORD failEnvironment = 0;
    DWORD failUserProcess = 0;
    DWORD failFlushProcess = 0;
    std::vector<DWORD> ioctlFailures; // error codes of the next DeviceIoControl calls (0: succeed)
    bool unplugAtSleep = false;       // the modem is pulled out during the next recorded sleep
    // The n-th wait on the service's stop event (1: the first; 0: none) is held as a real wait would
    // be: it sets hWaitHeld and lasts until the stop comes (at most 20 s), passing no model time.
    int holdWait = 0;
    HANDLE hWaitHeld = nullptr;
    // A request sent to the CD-ROM stays in flight until this much model time has passed on the
    // service's other waits (those on its stopped event); it sets hRequestInFlight when it starts.
    DWORD msRequestInFlight = 0;
    HANDLE hRequestInFlight = nullptr;
    // false: nothing is recorded, closed handle values are handed out again and the devices of an
    // unplugged modem are forgotten, so that a long run keeps the model's own memory flat.
    bool keepHistory = true;

    // --- what happened ----------------------------------------------------------------------
    std::vector<std::wstring> Calls() const; // every call, in order
    std::vector<Request> Requests() const;
    std::vector<DWORD> Sleeps() const;
    unsigned long long MsSlept() const; // all recorded sleeps together, kept also without history
    int Lookups() const;
    int OpenHandles() const; // fake handles and session lists handed out and not yet released

    struct UserProcess {
        HANDLE token;
        std::wstring application, commandLine;
        DWORD flags;
        LPVOID environment;
        bool currentDirectoryNull;
        STARTUPINFOW startup;
        std::wstring desktop; // what startup.lpDesktop named at the call ("" for none)
    };
    std::vector<UserProcess> UserProcesses() const;
    std::vector<UserProcess> FlushProcesses() const;
    std::vector<HANDLE> Terminated() const;
    std::vector<LPVOID> DestroyedEnvironments() const;
    std::vector<GUID> RegisteredClasses() const;

    static const wchar_t* WebHostAddress() { return L"192.168.8.1"; }

    // Implementation of the fakes (called through static trampolines).
    struct Impl;

  private:
    friend struct Impl;
    friend std::wstring HandleKind(HANDLE h);
    void Record(const std::wstring& call);
    void SwitchToNetworkMode();
    int AddDevice(const Device& device);
    HANDLE NewHandle(const std::wstring& kind);

    mutable std::recursive_mutex m_mutex;
    Mode m_mode = Mode::Absent;
    std::vector<Device> m_devices;
    std::vector<Event> m_events;
    std::vector<std::wstring> m_calls;
    std::vector<Request> m_requests;
    std::vector<DWORD> m_sleeps;
    std::vector<UserProcess> m_userProcesses, m_flushProcesses;
    std::vector<HANDLE> m_terminated;
    std::vector<LPVOID> m_destroyedEnvironments;
    std::vector<GUID> m_registeredClasses;
    std::set<HANDLE> m_openHandles;
    std::set<const void*> m_sessionLists;      // handed out by the session listing and not yet freed
    std::map<HANDLE, bool> m_modemCdromHandle; // CD-ROM handles: opened on the modem's own?
    std::vector<std::wstring> m_handleKinds;
    std::vector<size_t> m_freeHandles;
    int m_lookups = 0;
    int m_stopEventWaits = 0;
    bool m_bRequestInFlight = false;
    DWORD m_msInFlight = 0;
    HANDLE m_hRequestDone = nullptr;
    bool m_switchPending = false;
    DWORD m_msSinceEject = 0;
    unsigned long long m_msSlept = 0;
    int m_serial = 0;
};

extern ModemModel* g_pModem;

// The handle kinds the model hands out: "cdrom", "process", "thread", "token", "primary".
std::wstring HandleKind(HANDLE h);
