#pragma once
// The stop request of an update run. The driver raises it when the run's time
// limit passes; the transport, the extraction and the install look at it
// between pieces of work and end early, so the worker can be joined.

#include <cstdint>

void RequestUpdateStop();
bool UpdateStopRequested();
// Clears the request (a new run in the same process, tests).
void ResetUpdateStop();
// Sleeps up to `ms`; false when a stop was requested before or during it.
bool SleepUnlessStopped(std::uint32_t ms);

// A named point of the install (e.g. "DoRegister.main"). With
// VELO_UPDATE_HOLD_AT naming it, the run writes the file VELO_UPDATE_HOLD_FILE
// there and waits until that file is removed (at most 60 s, or a stop
// request): the system tests kill the updater at that point, or start a
// second one beside it. Without the variables it does nothing.
void UpdateHoldPoint(const char* point);
