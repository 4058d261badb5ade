// The simulated receiver's calls that are the same on every platform: the
// command frames' check, the receiver's stop and traffic switch, and the
// flash and the counts as other threads read and set them, on the running
// receiver or kept while none runs.
#include "sim/sim_receiver.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "sim/receiver_core.h"

namespace sim {

bool ReceiverCore::HandleFrame(const uint8_t* frame, std::size_t length, Clock::time_point at) {
  const uint16_t check = static_cast<uint16_t>(frame[length - 2] | frame[length - 1] << 8);
  if (Crc16(frame, length - 2) != check) return false;  // a damaged command is ignored
  if (frame[0] != kHostCommand) return false;
  return model.Handle(frame, length - 2, at) == CommandModel::Effect::kHangUp;
}

SimReceiver::SimReceiver(SimOptions options) : options_(std::move(options)) {
  // An older firmware: neither the image nor erased flash.
  for (std::size_t i = 0; i < keptFlash_.size(); ++i) keptFlash_[i] = static_cast<uint8_t>(i * 31 + 7);
}

SimReceiver::~SimReceiver() { Stop(); }

void SimReceiver::Stop() {
  if (!state_) return;
  state_->stop.store(true);
  state_->Wake();
  if (state_->thread.joinable()) state_->thread.join();
  state_->ReleaseLine();
  // The flash survives a pulled cable; keep it for the next Start().
  keptFlash_ = state_->model.flash;
  state_.reset();
}

void SimReceiver::HangUp() { Stop(); }

void SimReceiver::SetTraffic(bool on) {
  options_.traffic = on;
  if (!state_) return;
  state_->traffic.Switch(on);
  state_->Wake();
}

std::vector<uint8_t> SimReceiver::Flash() const {
  if (!state_) return std::vector<uint8_t>(keptFlash_.begin(), keptFlash_.end());
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  return std::vector<uint8_t>(state_->model.flash.begin(), state_->model.flash.end());
}

bool SimReceiver::HoldsImage(std::span<const uint8_t> image) const {
  const std::vector<uint8_t> flash = Flash();
  return image.size() <= flash.size() && std::equal(image.begin(), image.end(), flash.begin());
}

void SimReceiver::SetFlash(uint8_t value) {
  keptFlash_.fill(value);
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  state_->model.flash.fill(value);
}

void SimReceiver::SetFlash(std::span<const uint8_t> bytes, std::size_t at) {
  const std::size_t n = at < kWindowSize ? std::min(bytes.size(), kWindowSize - at) : 0;
  std::copy_n(bytes.begin(), n, keptFlash_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  std::copy_n(bytes.begin(), n, state_->model.flash.begin() + static_cast<std::ptrdiff_t>(at));
}

SimStats SimReceiver::Stats() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> hold(state_->shared.lock);
  return state_->shared.stats;
}

}  // namespace sim
