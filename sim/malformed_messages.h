// Vendor messages a sloppy firmware might send unasked, for the receiver's
// malformed-message fault.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sim {

struct Malformed {
  std::vector<uint8_t> bytes;
  bool raw = false;  // bytes to put on the line as they are, not a message to frame
};

// One of them, drawn from `r`: lengths that claim more than the message holds,
// empty and oversized records, short replies, read-chunk replies with counts
// the host must refuse, unknown sub-codes, and a run of bytes longer than any
// frame. None is a reply the host may take.
Malformed MakeMalformedMessage(std::mt19937& r);

}  // namespace sim
