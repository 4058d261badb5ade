// How far the window's run has come, told by the worker as values: for the
// line a window closed mid-run leaves at the end of the run's file. Shared by
// the Qt window and the Windows dialog.
#pragma once

#include <cstddef>
#include <string>

// Worker, as its run begins: nothing written yet, the run not finished.
void RunStateBegin();

// Worker, as its progress event tells it: `done` of `total` image bytes written
// and verified.
void RunStateProgress(std::size_t done, std::size_t total);

// What RunStateProgress was last told; both 0 before the write pass.
void RunStateBytes(std::size_t& done, std::size_t& total);

// Worker, once the run's last line is logged.
void RunStateFinished();

// What the run had reached, as the closed run's line says it:
// "The window was closed during the update, after 12 of 58 blocks were
// written and verified\r\n".
std::string ClosedRunLine();

// Window's thread, closing while a worker is alive, just before the program
// ends: the run's file gets ClosedRunLine() (unless the run had finished) and
// is written out. Waits at most kClosedRunWrite for the disk; past that the
// program ends without the line.
void EndClosedRun();
