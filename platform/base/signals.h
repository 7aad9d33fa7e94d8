// Shut-down signals. SIGINT and SIGTERM both start the orderly shut-down; SIGPIPE is ignored
// process-wide (a closed pipe to a child shows as EPIPE instead). Call BlockShutdownSignals in main
// before any thread starts, so every thread inherits the mask and only the waiting thread sees them.
#pragma once

#include <chrono>

namespace brenic::platform {

void BlockShutdownSignals();
// Waits up to timeout for SIGINT or SIGTERM; returns the signal number, or 0 on timeout.
int WaitShutdownSignal(std::chrono::milliseconds timeout);

}  // namespace brenic::platform
