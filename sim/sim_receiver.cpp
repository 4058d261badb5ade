// The simulated receiver's calls that are the same on every platform: the
// command frames' check, and the flash and the counts as other threads read
// and set them, on the running receiver or kept while none runs.
#include "sim/sim_receiver.h"

#include <algorithm>
#include <cstddef>

#include "sim/receiver_core.h"

namespace sim {

bool ReceiverCore::HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at) {
  const uint16_t check = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != check) return false;  // a damaged command is ignored
  if (frame[0] != kHostCommand) return false;
  return model.Handle(frame, length - 2, at) == CommandModel::Effect::kHangUp;
}

void SimReceiver::HangUp() { Stop(); }

std::vector<uint8_t> SimReceiver::Flash() const {
  if (!state_) return std::vector<uint8_t>(keptFlash_.begin(), keptFlash_.end());
  ReceiverCore& core = CoreOf(*state_);
  std::lock_guard<std::mutex> hold(core.shared.lock);
  return std::vector<uint8_t>(core.model.flash.begin(), core.model.flash.end());
}

bool SimReceiver::HoldsImage(std::span<const uint8_t> image) const {
  const std::vector<uint8_t> flash = Flash();
  return image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin());
}

void SimReceiver::SetFlash(uint8_t value) {
  keptFlash_.fill(value);
  if (!state_) return;
  ReceiverCore& core = CoreOf(*state_);
  std::lock_guard<std::mutex> hold(core.shared.lock);
  core.model.flash.fill(value);
}

void SimReceiver::SetFlash(std::span<const uint8_t> bytes, std::size_t at) {
  const std::size_t n = at < kWindowSize ? std::min(bytes.size(), kWindowSize - at) : 0;
  std::copy_n(bytes.begin(), n, keptFlash_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!state_) return;
  ReceiverCore& core = CoreOf(*state_);
  std::lock_guard<std::mutex> hold(core.shared.lock);
  std::copy_n(bytes.begin(), n, core.model.flash.begin() + static_cast<std::ptrdiff_t>(at));
}

SimStats SimReceiver::Stats() const {
  if (!state_) return {};
  ReceiverCore& core = CoreOf(*state_);
  std::lock_guard<std::mutex> hold(core.shared.lock);
  return core.shared.stats;
}

}  // namespace sim
