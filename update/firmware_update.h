// The update procedure: erase, write with read-back, whole-image check,
// confirm by length and checksum, reset.
#pragma once

#include <cstdint>

constexpr int kEraseAttempts = 5;
constexpr int kWriteAttempts = 3;

// Runs the whole update on the open current port. True only when the receiver
// has confirmed the image with its success status.
bool RunFirmwareUpdate();

// Sum of the image bytes, kept to 16 bits.
uint16_t ImageChecksum();
