// The malformed-message generator of the simulated receiver.
#include "sim/malformed_messages.h"

#include "link/frame_codec.h"
#include "sim/sim_wire.h"

namespace sim {

Malformed MakeMalformedMessage(std::mt19937& r) {
  const auto byte = [&r] { return static_cast<uint8_t>(r()); };
  const auto bytes = [&](std::vector<uint8_t>& m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) m.push_back(byte());
  };
  std::vector<uint8_t> m = {kVendor};
  switch (r() % 9) {
    case 0: {  // records claiming more than is there (a length byte of 0 claims 255)
      m.insert(m.end(),
               {kSubRecords, static_cast<uint8_t>(r() % 2 ? 0 : 10 + r() % 240), static_cast<uint8_t>(r() % 32)});
      bytes(m, r() % 8);
      break;
    }
    case 1: {  // one record of more than 85 data bytes, then empty ones
      const uint8_t k = static_cast<uint8_t>(86 + r() % 160);
      m.insert(m.end(), {kSubRecords, static_cast<uint8_t>(k + 1), byte()});
      bytes(m, k);
      m.insert(m.end(), {1, 12, 1, 30});
      break;
    }
    case 2: {  // tuner and battery records too short for their fields
      const uint8_t tuner = static_cast<uint8_t>(r() % 28), battery = static_cast<uint8_t>(r() % 5);
      m.insert(m.end(), {kSubRecords, static_cast<uint8_t>(tuner + 1), 30});
      bytes(m, tuner);
      m.insert(m.end(), {static_cast<uint8_t>(battery + 1), 12});
      bytes(m, battery);
      break;
    }
    case 3: {  // acknowledgement claiming more than is there
      m.insert(m.end(), {r() % 2 ? kSubAck : kSubNack, static_cast<uint8_t>(r() % 4 ? 0 : 5 + r() % 250)});
      bytes(m, r() % 4);
      break;
    }
    case 4: {  // command reply too short to say what it answers
      m.push_back(kSubCommandReply);
      bytes(m, 1 + r() % 3);
      break;
    }
    case 5: {  // read-chunk replies the host must refuse
      m.push_back(kSubReadReply);
      const unsigned kind = r() % 3;
      if (kind == 0) {
        bytes(m, 1 + r() % 3);  // no count byte
        break;
      }
      bytes(m, 3);
      const uint8_t n =
          kind == 1 ? static_cast<uint8_t>(r() % 2 ? 0 : 140 + r() % 116) : static_cast<uint8_t>(6 + r() % 134);
      m.push_back(n);
      bytes(m, kind == 1 ? r() % 300 : r() % n);  // with a count of 1 to 139, fewer bytes than it
      break;
    }
    case 6: {  // a sub-code nobody knows
      uint8_t sub;
      do sub = byte();
      while (sub == kSubRecords || sub == kSubReadReply || sub == kSubCommandReply);
      m.push_back(sub);
      bytes(m, 1 + r() % 40);
      break;
    }
    case 7: {  // a random record walk
      m.push_back(kSubRecords);
      bytes(m, 1 + r() % 300);
      break;
    }
    default: {  // more than the 4 KB a frame may hold, without a flag
      std::vector<uint8_t> run(kRxBufferSize + 1 + r() % 512);
      for (uint8_t& b : run) {
        do b = byte();
        while (b == kFlagByte || b == kControlEscape);
      }
      return {std::move(run), true};
    }
  }
  return {std::move(m), false};
}

}  // namespace sim
