// Test helper: GDL 90 frames built the way the receiver sends them.
#pragma once

#include <cstdint>
#include <vector>

#include "link/frame_codec.h"

namespace test {

using Bytes = std::vector<uint8_t>;

// The message framed: flags, check sequence and byte stuffing.
inline Bytes Frame(const Bytes& message) {
  Bytes out(2 * (message.size() + 2) + 2);
  out.resize(FrameMessage(out, message.data(), message.size()));
  return out;
}

// The heartbeat example of the GDL 90 interface specification, framed.
inline const Bytes kHeartbeatFrame = {0x7E, 0x00, 0x81, 0x41, 0xDB, 0xD0, 0x08, 0x02, 0xB3, 0x8B, 0x7E};

}  // namespace test
