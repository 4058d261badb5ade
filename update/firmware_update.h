// The update procedure: erase, write with read-back, whole-image check,
// confirm by length and checksum, reset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kEraseAttempts = 5;
constexpr int kWriteAttempts = 3;

// Runs the whole update on the open current port. True only when the receiver
// has confirmed the image with its success status.
bool RunFirmwareUpdate();

// Sum of the image bytes, kept to 16 bits.
uint16_t ImageChecksum();

// Told how many image bytes are written and verified, out of the image size:
// once as the write pass starts (0) and after each verified block. Installed
// by a front end that shows progress (nullptr: none); called on the worker
// thread, which loads it with acquire.
using UpdateProgress = void (*)(std::size_t done, std::size_t total);
extern std::atomic<UpdateProgress> g_updateProgress;
