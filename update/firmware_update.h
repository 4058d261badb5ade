// The update procedure: erase, write with read-back, whole-image check,
// confirm by length and checksum, reset.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "update/image_confirm.h"  // the confirm's waits, for the benchmark

constexpr int kEraseAttempts = 5;
constexpr int kWriteAttempts = 3;

// Runs the whole update on the open current port. True only when the receiver
// has confirmed the image with its success status.
bool RunFirmwareUpdate();

// Sum of the image bytes, kept to 16 bits.
uint16_t ImageChecksum();

// The whole-image check after the write pass: true when `readBack` holds the
// image byte for byte (logging the checksum line); otherwise logs how many
// bytes differ, each of them when fewer than ten do, and the abort line.
// `readBack` holds at least as many bytes as the image.
bool WholeImageMatches(std::span<const uint8_t> image, const uint8_t* readBack, uint16_t checksum);
