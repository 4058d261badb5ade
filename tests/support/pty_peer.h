// Test helper: a pseudo-terminal pair on which the test plays the receiver by
// hand. The updater opens the slave as a serial port; the test reads the
// updater's frames from the master and writes framed replies to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_codec.h"

namespace test {

// One frame the updater wrote, unstuffed.
struct SentFrame {
  std::vector<uint8_t> message;  // message ID first, check bytes removed
  bool checkOk = false;          // its check sequence matched the message
};

class PtyPeer {
 public:
  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  // False if the pair could not be made; Error() then says why.
  bool Ok() const { return master_ >= 0; }
  const std::string& Error() const { return error_; }
  const std::string& DevicePath() const { return path_; }

  void SendBytes(const std::vector<uint8_t>& bytes);
  // Frames the message (message ID first) and sends it.
  void SendMessage(const std::vector<uint8_t>& message);

  // The next frame the updater wrote, or nothing if none completes in time.
  std::optional<SentFrame> NextFrame(std::chrono::milliseconds timeout);

  // Closes the master: the updater's side of the line hangs up.
  void HangUp();

 private:
  int master_ = -1;
  // Held open for the pair's whole life, so that the updater closing its port
  // does not hang up the master under the test.
  int slave_ = -1;
  std::string path_;
  std::string error_;
  Deframer deframer_;
  std::deque<SentFrame> pending_;
};

// Port `number` opens the peer's slave from now on; ClearPortMap undoes it.
void MapPortToPeer(int number, const PtyPeer& peer);
void ClearPortMap();

// Plays the receiver on a thread: every frame the updater sends is kept and
// handed, numbered from 1, to `answer`, which may reply through the peer.
class PtyResponder {
 public:
  using Answer = std::function<void(PtyPeer& peer, const SentFrame& frame, int index)>;

  PtyResponder(PtyPeer& peer, Answer answer);
  ~PtyResponder();
  PtyResponder(const PtyResponder&) = delete;
  PtyResponder& operator=(const PtyResponder&) = delete;

  // Waits until `count` frames have come or the timeout passes; returns the
  // frames received so far.
  std::vector<SentFrame> WaitForFrames(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<SentFrame> Frames();

 private:
  void Run();

  PtyPeer& peer_;
  Answer answer_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<SentFrame> frames_;
  bool stop_ = false;
  std::thread thread_;
};

// A command reply (sub-code 61) answering `code`.
std::vector<uint8_t> CommandReply(uint8_t code, uint8_t status = 0x11, uint16_t check = 0);

// A read-chunk reply (sub-code 60) carrying `data` with count byte `count`.
std::vector<uint8_t> ReadChunkReply(uint8_t count, const std::vector<uint8_t>& data);

}  // namespace test
