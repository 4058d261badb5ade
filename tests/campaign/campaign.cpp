// Fault campaign: draws a receiver's misbehaviour from a seed, runs the whole
// worker against it over pseudo-terminals and holds the outcome against the
// simulated flash and the receiver's own verdict on the confirm.
#include "campaign/campaign.h"

#include <dirent.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "firmware/firmware_image.h"
#include "link/port_names.h"
#include "log/log.h"
#include "protocol/command_exchange.h"
#include "protocol/current_port.h"
#include "protocol/port_open.h"
#include "tests/support/log_capture.h"
#include "tests/support/text.h"
#include "update/firmware_update.h"
#include "update/flash_blocks.h"
#include "update/update_worker.h"

namespace campaign {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSuccessLine[] = "Update successful\r\n";
constexpr char kRunFailedLine[] = "Firmware Update failed\r\n";
constexpr char kNotSuccessfulLine[] = "Update not successful\r\n";
constexpr char kDisconnectedLine[] = "Varnok disconnected\r\n";
constexpr char kNotFoundLine[] = "Varnok not found\r\n";
constexpr double kSlackSeconds = 3;        // a loaded machine, thread start-up, the last close
constexpr double kListenSeconds = 1.2;     // one port's second of listening and its close
constexpr double kPerSendSeconds = 0.005;  // framing, the pty and the receiver, per send
constexpr auto kWatchInterval = 10ms;

// How much of the log there was when the worker gave the button back: written
// by the worker, read by the campaign's thread after joining it.
std::atomic<std::size_t> g_logAtButton{std::string::npos};
// The device path per COM number: set by the campaign's thread before the
// worker starts, read by the worker's scan.
std::array<std::string, kPortCount> g_ports;

void ButtonEnabled(WorkerOutcome, const char*, const VerifyOutcome*) {
  g_logAtButton.store(test::CapturedLogLength());
}

void IgnoreOpenFailure(const PortOpenFailure&) {}

const WorkerEvents kEvents{nullptr, nullptr, IgnoreOpenFailure, ButtonEnabled};

bool CampaignPorts(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount || g_ports[number].empty()) return false;
  std::snprintf(name, size, "%s", g_ports[number].c_str());
  return true;
}

std::string TakeLog(std::size_t* logAtButton) {
  if (logAtButton != nullptr) *logAtButton = g_logAtButton.load();
  return test::CapturedLog();
}

void ClearLog() {
  test::ClearCapturedLog();
  g_logAtButton.store(std::string::npos);
}

int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

using test::EndsWith;
using test::Occurrences;

// The reader thread logs what the receiver sends unasked until the worker
// closes the port, which it does between its last two lines.
bool IsReaderLine(const std::string& line) {
  return line.rfind("Received ", 0) == 0 || line.rfind("Tuner Info:", 0) == 0 || line.rfind("\t ", 0) == 0 ||
         line.rfind("Battery ", 0) == 0 ||
         (!line.empty() && line.back() == '>');  // the rest of a dump cut by a worker line
}

// The failed run's two closing lines, with nothing of the worker's between.
bool EndsAsAFailedRun(const std::string& log) {
  if (!EndsWith(log, kNotSuccessfulLine)) return false;
  const std::size_t failed = log.rfind(kRunFailedLine);
  if (failed == std::string::npos) return false;
  const std::size_t end = log.size() - std::strlen(kNotSuccessfulLine);
  for (std::size_t at = failed + std::strlen(kRunFailedLine); at < end;) {
    const std::size_t next = log.find("\r\n", at);
    if (next == std::string::npos || next >= end || !IsReaderLine(log.substr(at, next - at))) return false;
    at = next + 2;
  }
  return true;
}

std::string Tail(const std::string& text, std::size_t length) {
  return text.size() > length ? "..." + text.substr(text.size() - length) : text;
}

struct WorkerRun {
  double seconds = 0;
  double bound = 0;
  uint64_t commands = 0;
};

// Runs the worker as the window does and watches it against the bound that
// its sends so far allow.
WorkerRun RunWatched(uint32_t seed, const sim::SimReceiver& receiver, int portsListened,
                     std::chrono::milliseconds attemptTimeout) {
  std::atomic<bool> done{false};
  g_workerThread.store(true);
  const Clock::time_point start = Clock::now();
  std::thread worker([&done] {
    (void)UpdateWorkerMain();
    done.store(true);
  });
  WorkerRun run;
  for (;;) {
    const bool finished = done.load();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.commands = receiver.Stats().commands;
    run.bound = BoundSeconds(run.commands, portsListened, attemptTimeout);
    if (finished) break;
    if (run.seconds > run.bound) {
      std::fprintf(stderr, "seed %u: hang: the worker still runs after %.1f s, bound %.1f s (%llu sends)\n%s\n",
                   seed, run.seconds, run.bound, static_cast<unsigned long long>(run.commands),
                   Tail(TakeLog(nullptr), 3000).c_str());
      std::fflush(stderr);
      std::_Exit(kHangExitCode);
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
  worker.join();
  return run;
}

// The flash holds the image, and the receiver's approval of the confirm, with
// the image's checksum, went out intact.
bool ReceiverTookIt(const sim::SimReceiver& receiver) {
  const sim::SimStats stats = receiver.Stats();
  return receiver.HoldsImage(g_image) && stats.lastConfirmStatus == kStatusSuccess &&
         stats.lastConfirmSum == ImageChecksum();
}

// What every finished run owes its user whatever the receiver did: the button
// back before the final line, no worker marker, no port, no thread left.
std::string Leftovers(const std::string& log, std::size_t logAtButton, int threadsBefore) {
  std::string why;
  const std::size_t lineStart = log.rfind("\r\n", log.size() >= 3 ? log.size() - 3 : 0);
  const std::size_t finalLine = lineStart == std::string::npos ? 0 : lineStart + 2;
  if (logAtButton != finalLine) why += "button not re-enabled just before the final line; ";
  if (g_workerThread.load()) why += "worker marker still set; ";
  if (g_currentPort.load() != nullptr) why += "a port is still open; ";
  if (ThreadCount() != threadsBefore) why += "a thread outlived the run; ";
  return why;
}

// Why a run failed cleanly, from the lines that end it.
std::string FailureCause(const std::string& log) {
  if (log.find(kDisconnectedLine) != std::string::npos) return "cable pulled";
  if (log.find("Update verify checksum failure") != std::string::npos) return "receiver refused the checksum";
  if (log.find("Update verify unknown failure") != std::string::npos) return "unknown confirm status";
  if (log.find("Update confirm command failed") != std::string::npos) return "confirm unanswered";
  if (log.find("Varnok is not answering") != std::string::npos) return "receiver not answering";
  if (log.find("\r\nverify failed ") != std::string::npos) return "whole-image check failed";
  return "a block failed three times";
}

}  // namespace

double BoundSeconds(uint64_t sends, int portsListened, std::chrono::milliseconds attemptTimeout) {
  const double perSend = std::chrono::duration<double>(attemptTimeout).count() + kPerSendSeconds;
  return kSlackSeconds + portsListened * kListenSeconds + static_cast<double>(sends) * perSend;
}

uint64_t MaxSends() {
  const uint64_t perBlock = kEraseAttempts + kWriteAttempts * (2 * kChunksPerBlock + 1);
  return (kMaxBlocks * perBlock + 2) * kSendAttempts;
}

Schedule DrawSchedule(uint32_t seed, const Settings& settings) {
  std::mt19937 r(seed * 2654435761u + 0x5EED);
  const auto chance = [&r](double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; };
  const auto between = [&r](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(r);
  };
  Schedule s;
  s.seed = seed;
  sim::SimOptions& o = s.options;
  sim::SimFaults& f = o.faults;
  f.seed = seed;
  s.port = static_cast<int>(r() % kPortCount);
  if (s.port > 0 && chance(0.2)) s.silentPort = static_cast<int>(r() % static_cast<unsigned>(s.port));
  // Rates stay low enough that a command keeps a fair chance within its ten
  // sends; the campaign is after wrong outcomes, not certain failures.
  if (chance(0.35)) f.dropReplies = between(0.01, 0.12);
  if (chance(0.35)) {
    // Past the attempt time-out: the reply lands on a later command.
    f.delayReplies = between(0.01, 0.1);
    f.delayMs = static_cast<int>(static_cast<double>(settings.attemptTimeout.count()) * between(1.2, 4));
  }
  if (chance(0.35)) f.duplicateReplies = between(0.02, 0.3);
  if (chance(0.35)) f.badCheckSequence = between(0.01, 0.12);
  if (chance(0.3)) f.noise = true;
  if (chance(0.4)) o.trafficScale = 10 + static_cast<int>(r() % 190);
  if (!settings.captureFile.empty() && chance(0.25)) o.captureFile = settings.captureFile;
  if (chance(0.35)) f.malformedMessages = between(0.2, 1);
  if (chance(0.12)) f.neverEraseBlock = static_cast<int>(r() % kMaxBlocks);
  if (chance(0.2)) f.corruptBytes = between(1e-5, 2e-4);
  if (chance(0.1)) {
    constexpr int kStatuses[] = {0xEE, 0x00, 0x10, 0x12, 0xFF, 0x11};
    f.confirmStatus = kStatuses[r() % std::size(kStatuses)];
  }
  if (chance(0.12)) f.ignoreReset = true;
  if (chance(0.15)) {
    f.hangUpAfterCommands = static_cast<int>(r() % 1100);  // a clean run sends about 980
    s.cablePulled = true;
  }
  // Replies at the worst moments, and confirms that lie; each is drawn, half
  // the time, with a receiver whose real answer to the confirm is a refusal.
  if (chance(0.2)) {
    f.unaskedApprovals = true;
    if (chance(0.5)) f.confirmStatus = 0xEE;
  }
  if (chance(0.2)) {
    f.staleReplyBehindConfirm = true;
    if (chance(0.5)) f.confirmStatus = 0xEE;
  }
  if (chance(0.15)) {
    f.approveAnySum = true;
    if (chance(0.6)) f.disturbBeforeConfirm = true;
  }
  if (chance(0.05)) f.disturbBeforeConfirm = true;
  if (chance(0.05)) f.dropReplies = 1.0;  // streams, but answers nothing
  if (chance(0.03)) f.refuseWithCode = chance(0.5) ? 0 : static_cast<int>(r() % 256);  // the wrong mode
  // An approval nobody asked for just behind each read-back reply, the real
  // answer to the confirm read only after it; half the time a refusal.
  if (chance(0.15)) {
    f.approvalBehindReadMs = static_cast<int>(r() % 4);
    if (chance(0.5)) f.confirmStatus = 0xEE;
  }
  // Receivers of every kind the contract allows, each choice on its own draw.
  sim::SimChoices& c = o.choices;
  if (chance(0.3)) {
    constexpr uint8_t kOtherValues[] = {0x00, 0x11, 0xA7, 0xFF, 0x3D};
    c.eraseWriteNames = chance(0.3) ? sim::SimChoices::Names::kStatus : sim::SimChoices::Names::kValue;
    c.eraseWriteValue = kOtherValues[r() % std::size(kOtherValues)];
  }
  if (chance(0.25)) {
    c.fixedReadHeader = true;
    for (uint8_t& b : c.readHeader) b = static_cast<uint8_t>(r());
  }
  // Late, but within the attempt's wait: a confirm answered after a resend
  // is a fault, drawn above.
  if (chance(0.2))
    c.confirmDelayMs = static_cast<int>(static_cast<double>(settings.attemptTimeout.count()) * between(0.1, 0.7));
  if (chance(0.3)) c.reset = static_cast<sim::SimChoices::Reset>(1 + r() % 3);
  if (chance(0.25)) c.chatter = true;
  if (chance(0.25)) c.quietWhileErasing = true;
  if (s.port > 0 && chance(0.15)) {
    s.foreignPort = static_cast<int>(r() % static_cast<unsigned>(s.port));
    if (s.foreignPort == s.silentPort) s.foreignPort = -1;
  }
  return s;
}

std::string Describe(const Schedule& s) {
  const sim::SimFaults& f = s.options.faults;
  char text[1024];
  int used = std::snprintf(text, sizeof text, "seed %u: COM%d", s.seed, s.port);
  const auto add = [&](const char* format, auto... values) {
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof text) return;
    const std::size_t room = sizeof text - static_cast<std::size_t>(used);
    if constexpr (sizeof...(values) == 0)
      used += std::snprintf(text + used, room, "%s", format);
    else
      used += std::snprintf(text + used, room, format, values...);
  };
  if (s.silentPort >= 0) add(", silent COM%d", s.silentPort);
  if (s.foreignPort >= 0) add(", foreign device on COM%d", s.foreignPort);
  if (f.dropReplies > 0) add(", drop %.3f", f.dropReplies);
  if (f.delayReplies > 0) add(", delay %.3f by %d ms", f.delayReplies, f.delayMs);
  if (f.duplicateReplies > 0) add(", duplicate %.3f", f.duplicateReplies);
  if (f.badCheckSequence > 0) add(", bad check sequence %.3f", f.badCheckSequence);
  if (f.noise) add(", noise");
  if (s.options.trafficScale > 1) add(", traffic x%d", s.options.trafficScale);
  if (!s.options.captureFile.empty()) add(", captured traffic");
  if (f.malformedMessages > 0) add(", malformed %.2f", f.malformedMessages);
  if (f.neverEraseBlock >= 0) add(", never erases block %d", f.neverEraseBlock);
  if (f.corruptBytes > 0) add(", corrupts %.5f", f.corruptBytes);
  if (f.confirmStatus >= 0) add(", confirm status %02x", f.confirmStatus);
  if (f.ignoreReset) add(", ignores reset");
  if (f.hangUpAfterCommands >= 0) add(", cable pulled after %d commands", f.hangUpAfterCommands);
  if (f.unaskedApprovals) add(", unasked approvals");
  if (f.staleReplyBehindConfirm) add(", stale reply behind the confirm's answer");
  if (f.refuseWithCode >= 0) add(", refuses every command naming %d", f.refuseWithCode);
  if (f.approvalBehindReadMs >= 0) add(", approval %d ms behind each read-back reply", f.approvalBehindReadMs);
  if (f.approveAnySum) add(", approves any checksum");
  if (f.disturbBeforeConfirm) add(", flash disturbed before the confirm");
  const sim::SimChoices& c = s.options.choices;
  if (c.eraseWriteNames == sim::SimChoices::Names::kStatus)
    add(", erase and write replies carry the status in byte 2");
  if (c.eraseWriteNames == sim::SimChoices::Names::kValue)
    add(", erase and write replies say %02x in byte 2", c.eraseWriteValue);
  if (c.fixedReadHeader)
    add(", read replies' bytes 2 to 4 %02x %02x %02x", c.readHeader[0], c.readHeader[1], c.readHeader[2]);
  if (c.confirmDelayMs > 0) add(", confirm answered %d ms late", c.confirmDelayMs);
  constexpr const char* kResetWays[] = {"", ", reset answered otherwise", ", reset unanswered",
                                        ", reset answered, then silent"};
  add(kResetWays[static_cast<int>(c.reset)]);
  if (c.chatter) add(", acknowledgements and records around replies");
  if (c.quietWhileErasing) add(", no traffic while erasing");
  return text;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess: return "success";
    case Outcome::kCleanFailure: return "clean failure";
    case Outcome::kFalseSuccess: return "false success";
    case Outcome::kMissedSuccess: return "missed success";
    case Outcome::kBadEnding: return "bad ending";
    case Outcome::kThreadLeft: return "left over";
    case Outcome::kReplugFailed: return "replug failed";
    case Outcome::kHang: return "hang";
  }
  return "?";
}

RunResult RunSeed(uint32_t seed, const Settings& settings) {
  return RunSchedule(DrawSchedule(seed, settings), settings);
}

RunResult RunSchedule(const Schedule& s, const Settings& settings) {
  const uint32_t seed = s.seed;
  g_ports = {};
  test::StartLogCapture();
  g_logAtButton.store(std::string::npos);
  SetPortNameTable(CampaignPorts);
  SetWorkerEvents(&kEvents);
  SetAttemptTimeoutForTesting(settings.attemptTimeout);

  sim::SimOptions quiet;
  quiet.faults.silent = true;
  sim::SimOptions modem;
  modem.faults.seed = seed;
  modem.faults.badCheckSequence = 1.0;
  sim::SimReceiver silent(quiet), foreign(modem), receiver(s.options);
  RunResult result;
  if ((s.silentPort >= 0 && !silent.Start()) || (s.foreignPort >= 0 && !foreign.Start()) || !receiver.Start()) {
    result.outcome = Outcome::kBadEnding;
    result.detail = "cannot open a pseudo-terminal";
    return result;
  }
  if (s.silentPort >= 0) g_ports[s.silentPort] = silent.DevicePath();
  if (s.foreignPort >= 0) g_ports[s.foreignPort] = foreign.DevicePath();
  g_ports[s.port] = receiver.DevicePath();
  const int portsListened = 1 + (s.silentPort >= 0) + (s.foreignPort >= 0);
  const int threadsBefore = ThreadCount();

  const WorkerRun first = RunWatched(seed, receiver, portsListened, settings.attemptTimeout);
  std::size_t logAtButton = 0;
  result.log = TakeLog(&logAtButton);
  result.seconds = first.seconds;
  result.boundSeconds = first.bound;
  result.commands = first.commands;
  const sim::SimStats stats = receiver.Stats();
  const bool saysSuccess = EndsWith(result.log, kSuccessLine);
  const bool tookIt = ReceiverTookIt(receiver);
  const bool pulled = s.options.faults.hangUpAfterCommands >= 0 &&
                      stats.commands > static_cast<uint64_t>(s.options.faults.hangUpAfterCommands);
  char verdict[160];
  std::snprintf(verdict, sizeof verdict, "flash %s the image, last confirm status %d; ",
                receiver.HoldsImage(g_image) ? "holds" : "does not hold", stats.lastConfirmStatus);

  const std::string leftovers = Leftovers(result.log, logAtButton, threadsBefore);
  if (saysSuccess && !tookIt) {
    result.outcome = Outcome::kFalseSuccess;
    result.detail = verdict;
  } else if (!saysSuccess && tookIt) {
    result.outcome = Outcome::kMissedSuccess;
    result.detail = verdict;
  } else if (!saysSuccess && EndsWith(result.log, kNotFoundLine) && s.options.faults.badCheckSequence > 0) {
    // Only frames with a right check sequence recognise the receiver: a line
    // that damaged every frame of the listening second hides it, and nothing
    // was sent to it.
    result.outcome = stats.commands == 0 ? Outcome::kCleanFailure : Outcome::kBadEnding;
    result.detail = stats.commands == 0 ? "receiver not recognised" : "commands sent to a port not recognised";
  } else if (!saysSuccess && !EndsAsAFailedRun(result.log)) {
    result.outcome = Outcome::kBadEnding;
    result.detail = "the log ends: " + Tail(result.log, 200);
  } else if (pulled && Occurrences(result.log, kDisconnectedLine) != 1) {
    result.outcome = Outcome::kBadEnding;
    result.detail = "the cable was pulled but the log says \"Varnok disconnected\" " +
                    std::to_string(Occurrences(result.log, kDisconnectedLine)) + " times";
  } else if (!pulled && Occurrences(result.log, kDisconnectedLine) != 0) {
    result.outcome = Outcome::kBadEnding;
    result.detail = "\"Varnok disconnected\" with the cable in";
  } else if (s.foreignPort >= 0 && foreign.Stats().commands != 0) {
    result.outcome = Outcome::kBadEnding;
    result.detail = "commands went to the foreign device on COM" + std::to_string(s.foreignPort);
  } else if (!leftovers.empty()) {
    result.outcome = Outcome::kThreadLeft;
    result.detail = leftovers;
  } else if (first.commands > MaxSends()) {
    result.outcome = Outcome::kHang;
    result.detail = "more sends than the retry policy allows";
  } else {
    result.outcome = saysSuccess ? Outcome::kSuccess : Outcome::kCleanFailure;
    if (!saysSuccess) result.detail = FailureCause(result.log);
  }

  // Plugged back in and repaired, the next press must scan afresh and update
  // it: nothing of the pulled cable may linger in the updater.
  if (s.cablePulled && (result.outcome == Outcome::kSuccess || result.outcome == Outcome::kCleanFailure)) {
    receiver.HangUp();
    sim::SimFaults repaired;
    repaired.seed = seed;
    receiver.SetFaults(repaired);
    if (!receiver.Start()) {
      result.outcome = Outcome::kReplugFailed;
      result.detail = "cannot open a pseudo-terminal";
    } else {
      g_ports[s.port] = receiver.DevicePath();
      ClearLog();
      (void)RunWatched(seed, receiver, portsListened, settings.attemptTimeout);
      const std::string again = TakeLog(&logAtButton);
      const std::string why = Leftovers(again, logAtButton, threadsBefore);
      if (again.rfind("\r\nLooking up Varnok..\r\n", 0) != 0 || !EndsWith(again, kSuccessLine) ||
          !ReceiverTookIt(receiver) || !why.empty()) {
        result.outcome = Outcome::kReplugFailed;
        result.detail = why + "second run ends: " + Tail(again, 300);
      }
    }
  }

  SetAttemptTimeoutForTesting(kAttemptTimeout);
  SetWorkerEvents(nullptr);
  SetPortNameTable(nullptr);
  test::StopLogCapture();
  return result;
}

}  // namespace campaign
