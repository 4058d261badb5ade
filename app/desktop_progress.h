// The run seen from outside the window: its progress on the launcher entry
// (docks and Plasma show it), and at its end the window's alert and, when the
// window is not the active one, a desktop notification. Each is skipped
// silently where the desktop lacks it. Window's thread only.
#pragma once

#include "update/update_worker.h"

class QWidget;

// A run has begun: the entry shows its progress, at nothing yet.
void DesktopProgressBegin();

// `done` of `total` image bytes written and verified.
void DesktopProgress(std::size_t done, std::size_t total);

// The run has ended with `outcome`: the entry's progress goes, the window
// asks for attention, and a window that is not active has the desktop say
// "Update successful" or "Update not successful".
void DesktopProgressEnd(QWidget* window, WorkerOutcome outcome);
