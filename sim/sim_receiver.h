// The simulated Varnok receiver: a pseudo-terminal (or a given tty) on which
// it streams GDL 90 traffic unasked and answers the updater's commands over a
// model of its NOR flash window. For tests, the benchmark and varnok-sim.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kWindowStart = 0x11800;
constexpr uint32_t kWindowEnd = 0x20000;  // one past the last byte
constexpr std::size_t kWindowSize = kWindowEnd - kWindowStart;

// Each switch is small and off by default. Fractions are drawn from `seed`,
// so a run with the same options and seed misbehaves the same way.
struct SimFaults {
  uint32_t seed = 1;
  double dropReplies = 0;       // fraction of replies never sent
  int answerEveryKth = 0;       // >1: only every k-th command is answered
  int neverEraseBlock = -1;     // the erase of this block (0-based) is never answered
  double corruptBytes = 0;      // fraction of written bytes stored with a bit cleared
  int confirmStatus = -1;       // >=0: the confirm is answered with this status
  bool ignoreReset = false;     // the reset command gets no reply and no reset
  double badCheckSequence = 0;  // fraction of sent frames with a wrong check sequence
  bool noise = false;           // non-GDL 90 bytes between frames
  bool silent = false;          // sends nothing at all, answers nothing
  double delayReplies = 0;      // fraction of replies sent late (after delayMs)
  int delayMs = 0;
  double duplicateReplies = 0;           // fraction of replies sent twice
  int hangUpAfterCommands = -1;          // >=0: the line goes dead after this many commands
  int silentAfterCommands = -1;          // >=0: commands after this many get no reply (traffic goes on)
  double malformedMessages = 0;          // fraction of traffic rounds that add a malformed vendor
                                         // message (never a reply the contract allows unasked)
  bool disturbBeforeConfirm = false;     // a flash bit is lost after the read-back, before the confirm
  bool approveAnySum = false;            // the confirm is approved whatever its checksum, returning
                                         // the receiver's own sum of what it holds
  bool unaskedApprovals = false;         // just ahead of each read-back reply, an approval of the
                                         // confirm that nobody asked for, with the sum it holds
  bool staleReplyBehindConfirm = false;  // a write reply right behind the confirm's answer
  int refuseWithCode = -1;               // >=0: every command is refused, answered at once with a
                                         // command reply naming this code (a receiver in the wrong mode)
  int approvalBehindReadMs = -1;         // >=0: this long behind each read-back reply, an approval of
                                         // the confirm that nobody asked for, with the sum it holds
  int doubleReplyTo = -1;                // >=1: the reply to this command (counted from 1) goes out
                                         // twice, the second doubledReplyLagMs behind the first
  int doubledReplyLagMs = 20;
  int dropReplyTo = -1;  // >=1: the reply to this command is never sent
};

// The choices the receiver's contract leaves to the receiver: each a way a
// real one may answer, not a fault. The defaults are the project's own.
struct SimChoices {
  // What byte 2 of the command reply to an erase or a write says.
  enum class Names { kCommand, kStatus, kValue };
  Names eraseWriteNames = Names::kCommand;  // its code, its status (0x11), or `eraseWriteValue`
  uint8_t eraseWriteValue = 0;
  bool fixedReadHeader = false;         // bytes 2 to 4 of a read-chunk reply are `readHeader`,
  std::array<uint8_t, 3> readHeader{};  // not the address asked and 0
  int confirmDelayMs = 0;               // the confirm is answered this late
  // How the reset (the confirm command with the reset key) is met: a reply
  // naming 63, a reply with another value in byte 2, no reply, or a reply
  // and then nothing more at all (no traffic, no answers) until plugged in again.
  enum class Reset { kAnswered, kAnsweredOtherwise, kUnanswered, kAnsweredThenSilent };
  Reset reset = Reset::kAnswered;
  bool chatter = false;            // an acknowledgement before each reply, a negative one and
                                   // information records after it
  bool quietWhileErasing = false;  // no unasked traffic from an erase until the next other command
};

struct SimOptions {
  int baud = 0;  // >0: both directions paced at this rate, 10 bits a byte
  // With `baud`: each frame to the host lands whole once its last byte's
  // wire time is over, as a USB serial adapter hands a packet over, instead
  // of byte by byte as a UART's stop bits end.
  bool burst = false;
  bool traffic = true;      // heartbeat, ownship, traffic, records and acks, unasked
  int trafficScale = 1;     // >1: traffic sent that many times as often
  std::string captureFile;  // replay this GDL 90 capture as the traffic instead
  int eraseMicros = 0;      // modelled flash time of one block erase
  int writeMicros = 0;      // modelled flash time of one chunk write
  SimChoices choices;
  SimFaults faults;
};

// What the receiver saw, for tests and the benchmark.
struct SimStats {
  uint64_t commands = 0;
  std::array<uint64_t, 256> commandsByCode{};  // of which with each command code
  uint64_t bytesIn = 0;                        // bytes received from the host
  uint64_t bytesOut = 0;                       // bytes sent to the host (traffic included)
  uint64_t replyBytesOut = 0;                  // of which replies to commands
  double hostGapSeconds = 0;                   // sum of (last byte of a reply -> first byte of next command)
  uint64_t hostGaps = 0;                       // how many such gaps were summed
  std::vector<float> hostGapList;              // each of those gaps, seconds, in order
  double flashSeconds = 0;                     // modelled erase and write time the replies waited
  double lineWaitSeconds = 0;                  // paced: time replies waited for the line (behind traffic)
  double lateSeconds = 0;                      // paced: how much later than modelled the reply ends went out
  // When the closing flag of the first unasked frame went out, since Start()
  // or the last SetTraffic(true); the epoch if none has.
  std::chrono::steady_clock::time_point firstFrameSent{};
  // When the host's first byte came, and when the last reply's closing flag
  // went out; the epoch if none has. The benchmark's whole runs are cut there.
  std::chrono::steady_clock::time_point firstHostByte{};
  std::chrono::steady_clock::time_point lastReplySent{};
  int confirms = 0;
  int lastConfirmStatus = -1;  // status of the last confirm reply put on the line
                               // intact (not dropped, check sequence good), or -1
  int lastConfirmSum = -1;     // the checksum that reply returned, or -1
  int resets = 0;              // resets performed (right key)
  int badResetKeys = 0;        // reset commands with a wrong key
};

struct ReceiverCore;  // the running receiver: sim/receiver_core.h

class SimReceiver {
 public:
  explicit SimReceiver(SimOptions options = {});
  ~SimReceiver();
  SimReceiver(const SimReceiver&) = delete;
  SimReceiver& operator=(const SimReceiver&) = delete;

  // Opens a pseudo-terminal and starts the receiver on it. False on failure.
  bool Start();
  // Starts the receiver on an existing tty device instead.
  bool Attach(const std::string& device);
  // The device the updater should open (the pseudo-terminal's slave).
  const std::string& DevicePath() const { return devicePath_; }

  // Stops the receiver and releases the line.
  void Stop();
  // Pulls the cable: the host side sees a hang-up. Start() plugs a new one in.
  void HangUp();
  // Replaces the faults from the next Start() on (a receiver repaired between
  // two plug-ins keeps its flash).
  void SetFaults(const SimFaults& faults) { options_.faults = faults; }

  // The flash window as it stands, and whether it begins with the image.
  std::vector<uint8_t> Flash() const;
  bool HoldsImage(std::span<const uint8_t> image) const;
  // Fills the window (for tests that start from a known state).
  void SetFlash(uint8_t value);
  // Puts `bytes` in the window from offset `at` on (what lies past the window
  // is dropped).
  void SetFlash(std::span<const uint8_t> bytes, std::size_t at = 0);

  SimStats Stats() const;

  // Starts or stops the unasked traffic (SimOptions::traffic is the initial
  // state). Turning it on starts a second at once, heartbeat first; turning
  // it off drops the unasked frames not yet sent.
  void SetTraffic(bool on);

 private:
  std::unique_ptr<ReceiverCore> state_;  // the running receiver, or none
  std::string devicePath_;
  SimOptions options_;
  std::array<uint8_t, kWindowSize> keptFlash_;  // the flash while no line is up
};

}  // namespace sim
