#pragma once
// What the control handler and the device work share, below both of them: the service's stop
// signal, the count of work that runs beside the dispatcher, and the queue of device actions that
// the handler fills and the one device worker empties. It calls nothing of the runtime, the eject
// or the launch.
#include <windows.h>
#include "device_monitor.h"

#include <cstddef>

// Past this many waiting actions a device event is dropped (with one log line), never queued.
constexpr size_t kDeviceQueueCapacity = 64;

struct QueuedDeviceAction {
    DeviceAction stAction;
    void* pOwner;
};

// Unnamed, manual-reset, set by the stop (and shutdown) control; never closed.
extern HANDLE g_hServiceStopEvent;

// Whether the stop has come.
bool StopRequested();

// The service's own long waits: waits dwMs, or less when the service is stopping. False when it
// is stopping: the caller skips the rest of its sequence. Without the stop event (outside the
// service, or when it could not be made) it is a plain sleep of dwMs.
bool WaitUnlessStopping(DWORD dwMs);

// Counts one piece of work beside the dispatcher (the init thread); false, counting nothing, once
// the service is stopping.
bool BeginWork();
// Ends one piece of work; true when it was the last one and the service is stopping: nothing of
// the service runs any more.
bool EndWork();

// The stop: no new work begins, every wait ends, the waiting actions are dropped (their number in
// *pnDiscarded). True while work still runs.
bool SignalStop(size_t* pnDiscarded);

// Puts an action behind the waiting ones, without waiting itself. False when it was not queued:
// the service is stopping, or the queue is full (*pbFull). pfnQueued, if given, is called once the
// action is queued and before the worker can take it, so that what it logs comes before the
// worker's lines for that action.
bool PostDeviceAction(const DeviceAction& stAction, void* pOwner, bool* pbFull,
                      void (*pfnQueued)(const DeviceAction&) = nullptr);

// The device worker's turn: waits for the next action and counts it as running work. False, with
// nothing taken, once the service is stopping.
bool TakeDeviceAction(QueuedDeviceAction* pAction);
// Ends the action taken; true as EndWork.
bool EndDeviceAction();

// Waits at most dwMs until no action waits or runs; false when that did not come in time.
bool WaitForDeviceWorkDone(DWORD dwMs);

// The two places where device events are lost; each says so in one line.
void ReportDeviceEventDropped(const DeviceAction& stAction);
void ReportWaitingActionsDiscarded(size_t nDiscarded);

// Back to the state at process start (the stop event is not closed here). For the tests.
void ResetDeviceWork();
