#include "device_work.h"
#include "platform.h"
#include "service_events.h"
#include "service_log.h"

#include <deque>

HANDLE g_hServiceStopEvent = nullptr;

namespace {

// Guards everything below. Held only for moments, never while waiting for work or for the
// system, so it is taken directly rather than through the platform table.
SRWLOCK g_Lock = SRWLOCK_INIT;
// Woken when an action is queued, when one ends and at the stop.
CONDITION_VARIABLE g_Changed = CONDITION_VARIABLE_INIT;
bool g_bStopping = false;
int g_nWorkRunning = 0;    // the init thread and the action under way
int g_nActionsRunning = 0; // the action under way (0 or 1)
std::deque<QueuedDeviceAction> g_Queue;

struct Locked {
    Locked() { ::AcquireSRWLockExclusive(&g_Lock); }
    ~Locked() { ::ReleaseSRWLockExclusive(&g_Lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

const wchar_t* ActionName(int nAction) {
    switch (nAction) {
    case ACTION_EJECT_CDROM:
        return L"eject";
    case ACTION_LAUNCH_BROWSER:
        return L"launch";
    default:
        return L"action";
    }
}

} // namespace

bool StopRequested() {
    Locked lock;
    return g_bStopping;
}

bool WaitUnlessStopping(DWORD dwMs) {
    DWORD dwWait = g_hServiceStopEvent != nullptr ? g_Platform.WaitForSingleObject(g_hServiceStopEvent, dwMs)
                                                  : WAIT_FAILED;
    if (dwWait == WAIT_OBJECT_0) {
        CMWriteLog(L"INFO: The service is stopping: the wait ends and the rest of its work is skipped.\r\n");
        return false;
    }
    // A wait that could not be made still takes its time, as it did before stops ended it.
    if (dwWait != WAIT_TIMEOUT)
        g_Platform.Sleep(dwMs);
    return true;
}

bool BeginWork() {
    Locked lock;
    if (g_bStopping)
        return false;
    ++g_nWorkRunning;
    return true;
}

bool EndWork() {
    Locked lock;
    --g_nWorkRunning;
    return g_bStopping && g_nWorkRunning == 0;
}

bool EndDeviceAction() {
    Locked lock;
    --g_nWorkRunning;
    --g_nActionsRunning;
    ::WakeAllConditionVariable(&g_Changed);
    return g_bStopping && g_nWorkRunning == 0;
}

bool SignalStop(size_t* pnDiscarded) {
    Locked lock;
    g_bStopping = true;
    if (g_hServiceStopEvent != nullptr)
        g_Platform.SetEvent(g_hServiceStopEvent);
    *pnDiscarded = g_Queue.size();
    g_Queue.clear();
    ::WakeAllConditionVariable(&g_Changed);
    return g_nWorkRunning > 0;
}

bool PostDeviceAction(const DeviceAction& stAction, void* pOwner, bool* pbFull,
                      void (*pfnQueued)(const DeviceAction&)) {
    Locked lock;
    *pbFull = false;
    if (g_bStopping)
        return false;
    if (g_Queue.size() >= kDeviceQueueCapacity) {
        *pbFull = true;
        return false;
    }
    g_Queue.push_back({stAction, pOwner});
    // Under the lock: the worker cannot take the action before this has run.
    if (pfnQueued != nullptr)
        pfnQueued(stAction);
    ::WakeAllConditionVariable(&g_Changed);
    return true;
}

bool TakeDeviceAction(QueuedDeviceAction* pAction) {
    Locked lock;
    while (!g_bStopping && g_Queue.empty())
        ::SleepConditionVariableSRW(&g_Changed, &g_Lock, INFINITE, 0);
    if (g_bStopping)
        return false;
    *pAction = std::move(g_Queue.front());
    g_Queue.pop_front();
    ++g_nWorkRunning;
    ++g_nActionsRunning;
    return true;
}

bool WaitForDeviceWorkDone(DWORD dwMs) {
    ULONGLONG ullUntil = ::GetTickCount64() + dwMs;
    Locked lock;
    while (!g_Queue.empty() || g_nActionsRunning > 0) {
        ULONGLONG ullNow = ::GetTickCount64();
        if (ullNow >= ullUntil)
            return false;
        ::SleepConditionVariableSRW(&g_Changed, &g_Lock, static_cast<DWORD>(ullUntil - ullNow), 0);
    }
    return true;
}

void ReportDeviceEventDropped(const DeviceAction& stAction) {
    CMWriteLog(L"ERROR: The device queue is full (%d waiting): the %s for %s is dropped.\r\n",
               static_cast<int>(kDeviceQueueCapacity), ActionName(stAction.action),
               stAction.instanceId.c_str());
    ReportEventsDropped(1, static_cast<DWORD>(kDeviceQueueCapacity));
}

void ReportWaitingActionsDiscarded(size_t nDiscarded) {
    CMWriteLog(L"INFO: The service is stopping: %d waiting device action(s) discarded.\r\n",
               static_cast<int>(nDiscarded));
}

void ResetDeviceWork() {
    Locked lock;
    g_bStopping = false;
    g_nWorkRunning = 0;
    g_nActionsRunning = 0;
    g_Queue.clear();
    g_hServiceStopEvent = nullptr;
}
