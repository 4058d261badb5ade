// The program's receive path, on the current port's reader thread: received
// bytes -> the de-framer -> frames whose check sequence is right -> the
// message decoder. Counts those frames for the worker's recognition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

struct SerialChannel;

// Frames with a right check sequence completed since it was last set to 0.
// Incremented by the reader thread; set to 0 and read by the worker. Every
// access is sequentially consistent: the reader's increment followed by its
// look at the frame waiter pairs with WaitForFrame's "waiting" mark followed
// by its look at the count, so no frame goes unnoticed by a waiter.
extern std::atomic<uint32_t> g_framesSeen;

// The receive callback of the current port: feeds the bytes to DeframeByte.
void OnRxBytes(SerialChannel* channel, const uint8_t* bytes, std::size_t count);

// Advances the program's de-framer by one byte. A completed frame whose check
// sequence is right is counted in g_framesSeen and handed to the decoder; any
// other frame is dropped without a trace. Reader thread only.
void DeframeByte(uint8_t b);

// A completed frame, check bytes included: dropped unless its check sequence
// is right; a vendor message (ID 0x7C) goes to OnVendorMessage.
void OnFrame(const uint8_t* frame, std::size_t length);

// Waits until g_framesSeen is non-zero or the deadline passes; returns whether
// a frame was seen. Woken by the reader as soon as it counts a frame. Ends at
// once, with false, when the run is abandoned (g_portAbandoned).
bool WaitForFrame(std::chrono::steady_clock::time_point deadline);

// Wakes WaitForFrame so it looks again at g_portAbandoned.
void WakeFrameWaiter();
