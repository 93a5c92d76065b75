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
