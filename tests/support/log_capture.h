// Test helper: a log sink that keeps everything the updater logs in a string.
#pragma once

#include <cstddef>
#include <string>

namespace test {

// Installs the sink and empties what it has kept.
void StartLogCapture();

// Removes the sink.
void StopLogCapture();

// Everything logged since the last StartLogCapture or ClearCapturedLog.
std::string CapturedLog();

void ClearCapturedLog();

// The length of what CapturedLog would give now, for a test that marks where
// some event fell in the log.
std::size_t CapturedLogLength();

// The sink itself, for a test's own sink that keeps the text as well.
void CaptureLogText(const char* text, std::size_t length);

}  // namespace test
