// The run seen from outside the window on Windows: the taskbar button's
// progress while a run writes, its error state when the run fails, and a
// flash of the button at the end when the window is not in front. Each is
// skipped silently where the system lacks it. Window's thread only.
#pragma once

#include <windows.h>

#include <cstddef>

struct ITaskbarList3;

class CTaskbarProgress {
 public:
  CTaskbarProgress() = default;
  ~CTaskbarProgress();
  CTaskbarProgress(const CTaskbarProgress&) = delete;
  CTaskbarProgress& operator=(const CTaskbarProgress&) = delete;

  // A run has begun: the button shows its progress, at nothing yet. True
  // where the taskbar took it.
  bool Begin(HWND window);
  // `done` of `total` image bytes written and verified.
  bool Progress(HWND window, std::size_t done, std::size_t total);
  // The run has ended: a failed one leaves the button in its error state, a
  // successful one clears it. Flashes the button unless the window is in
  // front; true if it flashed.
  bool End(HWND window, bool failed);

 private:
  ITaskbarList3* m_taskbar = nullptr;
  bool m_comStarted = false;
};
