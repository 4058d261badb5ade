// The receiver firmware image built into the program (read-only data).
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t kFirmwareImage[];
extern const std::size_t kFirmwareImageSize;
