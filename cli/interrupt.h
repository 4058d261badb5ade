// Ctrl-C and its kin, one implementation per platform (cli/posix/,
// cli/win32/): caught from before the first thread starts and taken only by
// the main thread's wait, so no thread is cut off mid-command.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

// Call before any thread is started.
void CatchInterrupts();

// Waits until `done` is set or an interruption arrives, at most `limit` (none
// without it). Returns the exit status that the interruption calls for
// (kExitInterrupted for Ctrl-C), or 0 when the worker ended or the limit
// passed.
int WaitForEndOrInterrupt(const std::atomic<bool>& done,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Has the main thread's wait look at its flag now, not at its next poll:
// call from any thread once the flag is set. Lets the program end as soon
// as its worker and its output have, rather than up to a poll later.
void WakeWaitForEnd();
