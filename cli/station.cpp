// The station. One thread per child reads its lines into a queue; the main
// thread alone starts children, looks at the port table, draws and writes,
// and takes Ctrl-C, which it passes on to every child still running and then
// waits for them all, so each one closes its port as after a single run.
#include "cli/station.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/child_process.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/port_list.h"
#include "cli/progress_bar.h"
#include "cli/terminal.h"
#include "link/plug_events.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "varnok_settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWatchPoll = 500ms;   // how often --watch looks at the port table
// --watch at rest with plug events still looks this often: udev's events
// need not reach this process (a container that shares the host's
// /run/udev but not its netlink).
constexpr auto kRestPoll = 10s;
constexpr auto kRedrawEvery = 100ms;  // the progress lines at most this often
constexpr auto kLoopWait = 50ms;      // the longest the main thread sleeps between looks
// A receiver resets into its new firmware at the end of an update, and on USB
// that can look like an unplug and a plug-in. The same USB serial number back
// at the same USB port within this time may be that reset: such a unit is
// verified, and left alone if it holds the image, or if it answers nothing
// within kComebackProbe (a receiver still starting up).
constexpr auto kResetComeback = 15s;
constexpr auto kComebackProbe = 4s;
// --watch: a device another program holds (ModemManager probes a freshly
// plugged one for a while) is tried again this long after.
constexpr auto kBusyRetry = 1s;
// What the children's lines and the station's own output may hold queued.
// Past it the children wait for the station, and the station for its output:
// memory stays bounded whatever a receiver sends and however slow the
// output is.
constexpr std::size_t kQueueLimit = 1 << 20;
// After Ctrl-C, how long the station's last lines may take to get out.
constexpr auto kOutputGrace = 3s;

struct Unit {
  std::string device;
  std::string serial;
  ChildProcess* child = nullptr;
  std::thread reader;
  Clock::time_point started;
  bool running = false;
  int status = -1;
  double seconds = 0;
  ChildUsage usage;
  std::string result;  // the result event's text
  bool resultSeen = false;
  bool superseded = false;  // --watch: a busy device's run, tried again since
  std::string lastLine;  // the last log line, for the progress line
  std::size_t done = 0, total = 0;
  Clock::time_point writeStart;
  bool writing = false;
  std::string verdict;  // the verify event's: holds, differs, unfinished; empty if none came
  bool interruptSent = false;  // the station passed a Ctrl-C (or SIGTERM, SIGHUP) on to it
  std::string usbPort;       // where its USB device is plugged in, where known
  bool comeback = false;     // --watch: with the identity of a unit updated a moment ago
  bool probeGaveUp = false;  // a comeback whose verify had no answer within kComebackProbe
  std::string leftAlone;     // why it was left alone rather than updated; empty if it was not
};

// What a reader thread hands the main thread: a line, or the child's end.
struct Event {
  std::size_t unit = 0;
  bool ended = false;
  std::string line;
  int status = 0;
  ChildUsage usage;
};

// The children's reader threads post events, the main thread takes them:
// g_queue under g_queueLock. g_pending says there is something to take, so the
// main thread's wait ends at once; set with release after the post, cleared
// with release when the events are taken, read by the wait.
// g_queueBytes (the lines' bytes in g_queue) past kQueueLimit makes a reader
// wait on g_queueRoom; a child's end never waits.
std::mutex g_queueLock;
std::condition_variable g_queueRoom;
std::deque<Event> g_queue;
std::size_t g_queueBytes = 0;
std::atomic<bool> g_pending{false};

void Post(Event event) {
  std::unique_lock<std::mutex> hold(g_queueLock);
  if (!event.ended) g_queueRoom.wait(hold, [] { return g_queueBytes < kQueueLimit; });
  g_queueBytes += event.line.size();
  g_queue.push_back(std::move(event));
  g_pending.store(true, std::memory_order_release);
}

std::deque<Event> TakeEvents() {
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> hold(g_queueLock);
    events.swap(g_queue);
    g_queueBytes = 0;
    g_pending.store(false, std::memory_order_release);
  }
  g_queueRoom.notify_all();
  return events;
}

// The station's standard output and error, written by a thread of their own:
// the main thread, the only one that takes Ctrl-C, never waits for a stream
// (a pipe nobody reads, a terminal held by Ctrl-S).
class StreamWriter {
 public:
  ~StreamWriter() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() { thread_ = std::thread([this] { Main(); }); }
  void Write(StdStream stream, std::string text) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queued_ += text.size();
      queue_.emplace_back(stream, std::move(text));
    }
    filled_.notify_one();
  }
  // Bytes given and not yet written.
  std::size_t Backlog() {
    std::lock_guard<std::mutex> hold(lock_);
    return queued_;
  }
  // The writer ends once everything is written; Written() is then set.
  void Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finish_ = true;
    }
    filled_.notify_one();
  }
  const std::atomic<bool>& Written() const { return written_; }

 private:
  void Main() {
    for (;;) {
      std::pair<StdStream, std::string> piece;
      {
        std::unique_lock<std::mutex> hold(lock_);
        filled_.wait(hold, [this] { return !queue_.empty() || finish_; });
        if (queue_.empty()) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      TerminalWrite(piece.first, piece.second.data(), piece.second.size());
      std::lock_guard<std::mutex> hold(lock_);
      queued_ -= piece.second.size();
    }
    written_.store(true, std::memory_order_release);
  }

  std::mutex lock_;
  std::condition_variable filled_;
  std::deque<std::pair<StdStream, std::string>> queue_;
  std::size_t queued_ = 0;
  bool finish_ = false;
  std::atomic<bool> written_{false};
  std::thread thread_;
};

void ReadChild(std::size_t index, ChildProcess* child) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const std::size_t got = ChildRead(child, chunk, sizeof chunk);
    if (got == 0) break;
    pending.append(chunk, got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      Post({index, false, pending.substr(start, end - start), 0, {}});
    pending.erase(0, start);
  }
  if (!pending.empty()) Post({index, false, pending, 0, {}});
  Event end{index, true, {}, 0, {}};
  end.status = ChildWait(child, end.usage);
  Post(std::move(end));
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// A device that did not open is none the less a receiver's: another program
// held it, or this user may not open it.
bool OpenedNot(const Unit& unit) {
  return unit.status == kExitBusy || unit.status == kExitNoPermission;
}

// An update that skipped a receiver already holding the image: its verify
// found the image, and nothing was written after.
bool AlreadyCurrent(const CliOptions& options, const Unit& unit) {
  return options.skipCurrent && unit.status == kExitUpdated && unit.verdict == "holds";
}

// A run cut short by a signal that the station did not pass on was ended by
// someone else: say which signal, not "interrupted".
bool Interrupted(const Unit& unit) { return unit.status >= 128 && unit.interruptSent; }

std::string ResultText(const CliOptions& options, const Unit& unit) {
  if (!unit.leftAlone.empty()) return "left alone: " + unit.leftAlone;
  if (Interrupted(unit)) return "interrupted";
  if (unit.status >= 128) return "ended by signal " + std::to_string(unit.status - 128);
  if (OpenedNot(unit)) return unit.status == kExitBusy ? "device busy" : "no permission";
  if (options.verify && unit.status != kExitNotFound) {
    if (unit.verdict == "holds") return std::string("holds ") + kFirmwareVersion;
    if (unit.verdict == "differs") return "differs";
    if (unit.verdict == "crossed") return "replies crossed";
    return "no answer";
  }
  if (AlreadyCurrent(options, unit)) return std::string("already holds firmware ") + kFirmwareVersion;
  if (!unit.result.empty()) return unit.result;
  return "ended with status " + std::to_string(unit.status);
}

class Station {
 public:
  explicit Station(const CliOptions& options) : options_(options) {}

  int Run();

 private:
  void Start(const std::string& device, bool comeback = false);
  void GiveUpSilentComebacks();
  void Handle(const Event& event);
  void HandleLine(Unit& unit, const std::string& line);
  void Ended(Unit& unit, const Event& event);
  void Interrupt(int status);
  void PollPortTable(bool first);
  std::vector<std::string> PresentDevices() const;
  bool BackAfterReset(const std::string& device);
  bool AnyRunning() const;
  bool AtRest() const;
  int ExitStatus() const;
  bool Counts(const Unit& unit) const;

  // Output. Standard output gets the results (or the JSON lines); the
  // progress lines stay at the foot of standard error's terminal.
  void Out(const std::string& text);
  void Note(const std::string& text);
  void EraseBlock();
  void DrawBlock();
  void Summary();

  const CliOptions& options_;
  std::string program_;
  std::vector<std::unique_ptr<Unit>> units_;
  Clock::time_point begun_ = Clock::now();
  int interrupted_ = 0;

  enum class Seen { kSettling, kRunning, kDone };
  std::map<std::string, Seen> watched_;
  // --watch: when each unit was updated, by its USB serial number and port.
  std::map<std::pair<std::string, std::string>, Clock::time_point> updatedUnits_;
  std::map<std::string, Clock::time_point> busyUntil_;  // --watch: busy devices, when to try again
  Clock::time_point nextPoll_;
  PlugEvents* plug_ = nullptr;  // --watch on the platform's ports: the system's plug events

  TerminalTraits terminal_;
  StreamWriter writer_;
  bool drawLines_ = false;
  int drawnRows_ = 0;
  bool dirty_ = false;
  Clock::time_point lastDraw_;
};

// Once Ctrl-C was taken, an output far behind takes nothing more: the runs
// must still be seen to their ends.
void Station::Out(const std::string& text) {
  if (interrupted_ != 0 && writer_.Backlog() >= kQueueLimit) return;
  if (terminal_.shared) EraseBlock();
  writer_.Write(StdStream::kOut, text);
}

void Station::Note(const std::string& text) {
  if (interrupted_ != 0 && writer_.Backlog() >= kQueueLimit) return;
  EraseBlock();
  writer_.Write(StdStream::kErr, text);
}

void Station::EraseBlock() {
  if (drawnRows_ == 0) return;
  writer_.Write(StdStream::kErr, "\r\033[" + std::to_string(drawnRows_) + "A\033[J");
  drawnRows_ = 0;
  dirty_ = true;
}

void Station::DrawBlock() {
  if (!drawLines_) return;
  int rows = 0, columns = 80;
  if (!TerminalSize(rows, columns)) rows = 24;
  std::vector<const Unit*> running;
  std::size_t deviceWidth = 0;
  for (const auto& unit : units_) {
    if (!unit->running) continue;
    running.push_back(unit.get());
    deviceWidth = std::max(deviceWidth, unit->device.size());
  }
  const int room = std::max(1, rows - 2);
  std::string out;
  if (drawnRows_ > 0) out = "\r\033[" + std::to_string(drawnRows_) + "A";
  int drawn = 0;
  const int width = columns - 1;  // the last column would wrap on some terminals
  for (std::size_t i = 0; i < running.size(); ++i) {
    const Unit& unit = *running[i];
    std::string row;
    if (drawn == room - 1 && running.size() - i > 1) {
      row = "... and " + std::to_string(running.size() - i) + " more";
    } else {
      row = unit.device + std::string(deviceWidth - unit.device.size() + 2, ' ');
      const int left = width - static_cast<int>(row.size());
      if (unit.writing && unit.done < unit.total) {
        ProgressState state;
        state.done = unit.done;
        state.total = unit.total;
        state.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unit.writeStart);
        row += RenderProgressBar(state, std::max(0, left));
      } else {
        row += unit.lastLine;
      }
    }
    if (static_cast<int>(row.size()) > width) row.resize(static_cast<std::size_t>(std::max(0, width)));
    out += "\033[2K" + row + "\n";
    if (++drawn == room) break;
  }
  out += "\033[J";
  writer_.Write(StdStream::kErr, std::move(out));
  drawnRows_ = drawn;
  dirty_ = false;
  lastDraw_ = Clock::now();
}

void Station::Start(const std::string& device, bool comeback) {
  for (const auto& earlier : units_)
    if (earlier->device == device && !earlier->running && earlier->status == kExitBusy)
      earlier->superseded = true;
  auto unit = std::make_unique<Unit>();
  unit->device = device;
  const PortIdentity identity = InspectPort(device);
  unit->serial = identity.serial;
  unit->usbPort = identity.usbPort;
  unit->comeback = comeback;
  unit->started = Clock::now();
  unit->lastLine = "starting";
  std::vector<std::string> args = {"--port", device, "--json"};
  if (options_.verbose) args.push_back("--verbose");
  if (options_.verify) args.push_back("--verify");
  if (options_.skipCurrent) args.push_back("--skip-current");
  std::string error;
  unit->child = ChildStart(program_, args, error);
  const std::size_t index = units_.size();
  if (unit->child == nullptr) {
    unit->status = kExitFailed;
    unit->result = "could not start varnok-flash: " + error;
    units_.push_back(std::move(unit));
    Ended(*units_.back(), Event{index, true, {}, kExitFailed, {}});
    return;
  }
  unit->running = true;
  ChildProcess* child = unit->child;
  unit->reader = std::thread(ReadChild, index, child);
  units_.push_back(std::move(unit));
  dirty_ = true;
}

void Station::HandleLine(Unit& unit, const std::string& line) {
  JsonFields fields;
  if (!ParseJsonObject(line, fields)) {
    // A line of the child's own, meant for standard error.
    if (options_.json)
      Out(JsonObject("message").Text("device", unit.device).Text("text", line).Line());
    else
      Note(unit.device + ": " + line + "\n");
    return;
  }
  if (options_.json) Out(JsonRestamped(line) + "\n");
  const std::string& event = fields["event"];
  if (event == "log") {
    const std::string text = Trimmed(fields["text"]);
    if (!text.empty()) unit.lastLine = text;
  } else if (event == "progress") {
    unit.done = std::strtoull(fields["done"].c_str(), nullptr, 10);
    unit.total = std::strtoull(fields["total"].c_str(), nullptr, 10);
    if (!unit.writing) unit.writeStart = Clock::now();
    unit.writing = true;
  } else if (event == "verify") {
    unit.verdict = fields["crossed"] == "true" ? "crossed" : fields["verdict"];
  } else if (event == "found" || event == "result") {
    if (unit.serial.empty() && fields.contains("serial")) unit.serial = fields["serial"];
    if (event == "result") {
      unit.result = fields["result"];
      unit.resultSeen = true;
    }
  }
  dirty_ = true;
}

void Station::Ended(Unit& unit, const Event& event) {
  if (unit.reader.joinable()) unit.reader.join();
  ChildRelease(unit.child);
  unit.child = nullptr;
  unit.running = false;
  unit.status = event.status;
  unit.usage = event.usage;
  unit.seconds = std::chrono::duration<double>(Clock::now() - unit.started).count();
  const bool tryAgain = options_.mode == CliMode::kWatch && interrupted_ == 0 &&
                        unit.status == kExitBusy;
  if (tryAgain) {
    // Said once a plug-in; the child has said who holds it.
    if (!options_.json && !busyUntil_.contains(unit.device))
      Note("varnok-flash: " + unit.device +
           " is held by another program; trying again until it is free\n");
    busyUntil_[unit.device] = Clock::now() + kBusyRetry;
    const auto seen = watched_.find(unit.device);
    if (seen != watched_.end()) seen->second = Seen::kSettling;
    dirty_ = true;
    return;
  }
  if (unit.comeback) {
    // Proven by its flash where it answered; by its identity where it did not.
    const bool holds = unit.status == kExitUpdated && unit.verdict == "holds";
    if (holds || unit.probeGaveUp || unit.status == kExitNotFound) {
      unit.status = kExitUpdated;
      unit.leftAlone = holds ? std::string("back after its reset, holds firmware ") + kFirmwareVersion
                             : "back after its reset";
      if (options_.json)
        Out(JsonObject("left_alone")
                .Text("device", unit.device)
                .Text("serial", unit.serial)
                .Text("reason", unit.leftAlone)
                .Line());
    }
  }
  if (options_.json) {
    if (!unit.resultSeen)
      Out(JsonObject("result")
              .Text("device", unit.device)
              .Number("status", unit.status)
              .Text("result", ResultText(options_, unit))
              .Text("outcome", JsonOutcome(unit.status, options_.verify, unit.verdict))
              .Number("seconds", unit.seconds, 3)
              .Line());
  } else if (!options_.quiet) {
    std::string line = unit.device;
    if (!unit.serial.empty()) line += " (USB serial " + unit.serial + ")";
    // A Windows device name ends in its own colon ("COM5:").
    if (!line.ends_with(":")) line += ":";
    Out(line + " " + ResultText(options_, unit) + ", " + Seconds(unit.seconds) + "\n");
  }
  if (options_.mode == CliMode::kWatch) {
    const auto seen = watched_.find(unit.device);
    if (seen != watched_.end()) seen->second = Seen::kDone;
    if (unit.status == kExitUpdated && unit.leftAlone.empty() && !AlreadyCurrent(options_, unit) &&
        !unit.serial.empty())
      updatedUnits_[{unit.serial, unit.usbPort}] = Clock::now();
  }
  dirty_ = true;
}

void Station::Handle(const Event& event) {
  Unit& unit = *units_[event.unit];
  if (event.ended)
    Ended(unit, event);
  else
    HandleLine(unit, event.line);
}

void Station::Interrupt(int status) {
  interrupted_ = status;
  for (const auto& unit : units_) {
    if (!unit->running) continue;
    unit->interruptSent = true;
    ChildInterrupt(unit->child, status);
  }
}

std::vector<std::string> Station::PresentDevices() const {
  std::set<std::string> seen;
  std::vector<std::string> devices;
  for (int n = 0; n < kPortCount; ++n) {
    char device[256];
    if (!PortName(n, device, sizeof device) || !DevicePresent(device)) continue;
    if (seen.insert(device).second) devices.push_back(device);
  }
  return devices;
}

// A device that was there at the start, or whose unit has been updated, is
// left alone until it has gone. A new one is started at the second look that
// finds it, once its node has settled (its group and rights are set just
// after it appears).
void Station::PollPortTable(bool first) {
  const std::vector<std::string> present = PresentDevices();
  const std::set<std::string> now(present.begin(), present.end());
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (now.contains(it->first) || it->second == Seen::kRunning) {
      ++it;
      continue;
    }
    if (it->second == Seen::kDone && options_.json)
      Out(JsonObject("unplugged").Text("device", it->first).Line());
    busyUntil_.erase(it->first);
    it = watched_.erase(it);
  }
  std::string left;
  for (const std::string& device : present) {
    const auto seen = watched_.find(device);
    if (seen == watched_.end()) {
      watched_[device] = first ? Seen::kDone : Seen::kSettling;
      if (first) left += (left.empty() ? "" : ",") + JsonString(device);
    } else if (seen->second == Seen::kSettling && interrupted_ == 0) {
      const auto busy = busyUntil_.find(device);
      if (busy != busyUntil_.end() && Clock::now() < busy->second) continue;
      seen->second = Seen::kRunning;
      Start(device, BackAfterReset(device));
    }
  }
  if (!first) return;
  if (options_.json) {
    Out(JsonObject("watching").Raw("present", "[" + left + "]").Line());
  } else {
    std::string note = "varnok-flash: watching for receivers; Ctrl-C ends with the summary\n";
    if (!present.empty()) {
      note += "varnok-flash: left alone until plugged in again:";
      for (const std::string& device : present) note += " " + device;
      note += "\n";
    }
    Note(note);
  }
}

// A unit updated a moment ago is back when the same USB serial number comes
// back at the same USB port: bridges of one make often share a serial string,
// and a second unit plugged in elsewhere is a new one.
bool Station::BackAfterReset(const std::string& device) {
  const PortIdentity identity = InspectPort(device);
  if (identity.serial.empty()) return false;
  const auto updated = updatedUnits_.find({identity.serial, identity.usbPort});
  if (updated == updatedUnits_.end()) return false;
  const bool comeback = Clock::now() - updated->second < kResetComeback;
  updatedUnits_.erase(updated);
  return comeback;
}

// A comeback whose verify has heard nothing for kComebackProbe is a receiver
// still starting up: its run is ended (it has only read) and the identity
// rule decides.
void Station::GiveUpSilentComebacks() {
  for (const auto& unit : units_) {
    if (!unit->running || !unit->comeback || unit->probeGaveUp) continue;
    if (unit->done > 0 || !unit->verdict.empty()) continue;
    if (Clock::now() - unit->started < kComebackProbe) continue;
    unit->probeGaveUp = true;
    ChildInterrupt(unit->child, kExitInterrupted);
  }
}

bool Station::AnyRunning() const {
  return std::any_of(units_.begin(), units_.end(), [](const auto& u) { return u->running; });
}

// --watch with nothing to look after until a device comes or goes: no run,
// no device settling or waiting to be tried again, no progress lines left.
bool Station::AtRest() const {
  return !AnyRunning() && !(dirty_ && drawLines_) &&
         std::all_of(watched_.begin(), watched_.end(),
                     [](const auto& w) { return w.second == Seen::kDone; });
}

// Under --all and --watch a device without a receiver is no receiver of the
// station's, but one that did not open may be; a device named with --port is
// one. A busy device's run tried again counts no more.
bool Station::Counts(const Unit& unit) const {
  if (unit.superseded || !unit.leftAlone.empty()) return false;
  return options_.mode == CliMode::kPorts || unit.status != kExitNotFound;
}

int Station::ExitStatus() const {
  int status = kExitUpdated;
  bool any = false;
  for (const auto& unit : units_) {
    if (!Counts(*unit)) continue;
    any = true;
    status = WorseStatus(status, unit->status);
  }
  if (!any && options_.mode == CliMode::kAll) return kExitNotFound;
  return status;
}

void Station::Summary() {
  const int status = ExitStatus();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun_).count();
  // An audit counts the receivers that hold the image; an update those it
  // wrote, and apart from them those that held it already.
  int receivers = 0, updated = 0, current = 0, leftAlone = 0;
  for (const auto& unit : units_) {
    if (!unit->leftAlone.empty()) ++leftAlone;
    if (!Counts(*unit)) continue;
    ++receivers;
    if (unit->status != kExitUpdated) continue;
    if (AlreadyCurrent(options_, *unit))
      ++current;
    else
      ++updated;
  }
  if (options_.json) {
    std::string list;
    for (const auto& unit : units_) {
      if (unit->superseded) continue;
      JsonObject row;
      row.Text("device", unit->device);
      if (!unit->serial.empty()) row.Text("serial", unit->serial);
      row.Number("status", unit->status)
          .Text("result", ResultText(options_, *unit))
          .Text("outcome", unit->leftAlone.empty()
                               ? JsonOutcome(unit->status, options_.verify, unit->verdict)
                               : "left_alone")
          .Number("seconds", unit->seconds, 3)
          .Number("cpu_seconds", unit->usage.cpuSeconds, 3)
          .Number("max_rss_kib", static_cast<double>(unit->usage.maxRssKib));
      list += (list.empty() ? "" : ",") + row.Closed();
    }
    JsonObject summary("summary");
    summary.Number("status", status).Text("outcome", JsonOutcome(status, options_.verify)).Number("receivers", receivers);
    if (options_.verify)
      summary.Number("holding", updated);
    else
      summary.Number("updated", updated)
          .Number("already_current", current)
          .Number("left_alone", leftAlone);
    Out(summary.Number("seconds", seconds, 3)
            .Raw("units", "[" + list + "]")
            .Line());
    return;
  }
  if (units_.empty()) {
    Out(options_.mode == CliMode::kWatch ? "No receiver was plugged in.\n" : "Varnok not found\n");
    return;
  }
  const std::string header[4] = {"device", "USB serial", options_.verify ? "verdict" : "result",
                                 "time"};
  std::vector<std::array<std::string, 4>> rows;
  for (const auto& unit : units_)
    if (!unit->superseded)
      rows.push_back({unit->device, unit->serial.empty() ? "-" : unit->serial, ResultText(options_, *unit),
                      Seconds(unit->seconds)});
  std::size_t width[4] = {header[0].size(), header[1].size(), header[2].size(), header[3].size()};
  for (const auto& row : rows)
    for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], row[c].size());
  const auto format = [&width](const std::string* cells) {
    std::string line;
    for (int c = 0; c < 3; ++c) line += cells[c] + std::string(width[c] - cells[c].size() + 2, ' ');
    return line + std::string(width[3] - cells[3].size(), ' ') + cells[3] + "\n";
  };
  std::string table = "\n" + format(header);
  for (const auto& row : rows) table += format(row.data());
  table += std::to_string(updated) + " of " + std::to_string(receivers) +
           (receivers == 1 ? " receiver" : " receivers") +
           (options_.verify ? std::string(receivers == 1 ? " holds" : " hold") + " firmware " + kFirmwareVersion
                            : " updated");
  if (current > 0)
    table += ", " + std::to_string(current) + " already held firmware " + kFirmwareVersion;
  if (leftAlone > 0)
    table += ", " + std::to_string(leftAlone) + " left alone (back after " +
             (leftAlone == 1 ? "its reset)" : "their resets)");
  table += " in " + Seconds(seconds) + "\n";
  Out(table);
}

int Station::Run() {
  program_ = OwnExecutable();
  if (program_.empty()) {
    std::fprintf(stderr, "varnok-flash: cannot find its own executable to start the updates\n");
    return kExitFailed;
  }
  CatchInterrupts();
  terminal_ = TerminalBegin();
  drawLines_ = terminal_.bar && !options_.quiet && !options_.json;
  writer_.Start();

  if (options_.mode == CliMode::kPorts) {
    for (const std::string& device : options_.devices) Start(device);
  } else if (options_.mode == CliMode::kAll) {
    for (const std::string& device : PresentDevices()) Start(device);
  } else {
    // Listening before the first look, so no device that comes after it is
    // missed.
    if (PlatformPortTableInForce()) plug_ = PlugEventsOpen();
    PollPortTable(true);
    nextPoll_ = Clock::now() + kWatchPoll;
  }

  static const std::atomic<bool> kNothingToTake{false};
  for (;;) {
    // An output far behind is waited for, the children with it, until Ctrl-C.
    const bool taking = interrupted_ != 0 || writer_.Backlog() < kQueueLimit;
    if (taking)
      for (const Event& event : TakeEvents()) Handle(event);
    const bool watching = options_.mode == CliMode::kWatch && interrupted_ == 0;
    if (!watching && !AnyRunning()) break;
    if (watching) GiveUpSilentComebacks();
    if (watching && Clock::now() >= nextPoll_) {
      PollPortTable(false);
      nextPoll_ = Clock::now() + kWatchPoll;
    }
    if (dirty_ && Clock::now() - lastDraw_ >= kRedrawEvery && writer_.Backlog() == 0) DrawBlock();
    if (watching && AtRest()) {
      // Asleep until a device comes or goes, Ctrl-C, or the next look at the
      // ports: the usual one without plug events, kRestPoll after the last
      // look with them.
      const auto now = Clock::now();
      if (plug_ != nullptr && nextPoll_ - now <= kWatchPoll) nextPoll_ = now + kRestPoll;
      const auto limit = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(nextPoll_ - now));
      const PlugWake wake = PlugEventsWait(plug_, limit);
      if (wake == PlugWake::kLimit) continue;
      if (wake == PlugWake::kPlugged) nextPoll_ = Clock::now();
    }
    const int caught = WaitForEndOrInterrupt(taking ? g_pending : kNothingToTake, kLoopWait);
    // A second Ctrl-C is passed on too: the children then stop waiting for
    // their workers.
    if (caught != 0) Interrupt(caught);
  }
  PlugEventsClose(plug_);
  EraseBlock();
  const bool cutShort =
      std::any_of(units_.begin(), units_.end(), [](const auto& u) { return Interrupted(*u); });
  if (cutShort && !options_.json)
    Note("varnok-flash: interrupted; every port is closed and each receiver keeps what its run "
         "had reached\n");
  Summary();
  TerminalEnd();
  // The last lines get out however long the output takes, unless Ctrl-C says
  // otherwise; then they have a grace, and the program ends without them.
  writer_.Finish();
  int caught = interrupted_ != 0 ? interrupted_ : WaitForEndOrInterrupt(writer_.Written());
  if (caught != 0 && WaitForEndOrInterrupt(writer_.Written(), kOutputGrace) == 0 &&
      writer_.Written().load(std::memory_order_acquire))
    caught = 0;
  if (caught != 0) std::_Exit(WorseStatus(ExitStatus(), caught));
  return ExitStatus();
}

// A failed update may leave a receiver half written, so it ranks over one
// that could not be opened, which needs the user's rights (no permission) or
// only another try (busy).
int Rank(int status) {
  switch (status) {
    case kExitUpdated: return 0;
    case kExitNotFound: return 1;
    case kExitBusy: return 2;
    case kExitNoPermission: return 3;
    case kExitFailed: return 4;
    default: return 5 + status;
  }
}

}  // namespace

int WorseStatus(int a, int b) { return Rank(b) > Rank(a) ? b : a; }

int RunStation(const CliOptions& options) {
  std::vector<std::string> devices;
  for (const std::string& argument : options.devices) {
    std::string device;
    if (!DeviceForPortArgument(argument, device)) {
      std::fprintf(stderr, "varnok-flash: no port '%s' (the ports are COM0 to COM%d)\n",
                   argument.c_str(), kPortCount - 1);
      return kExitUsage;
    }
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
      std::fprintf(stderr, "varnok-flash: '%s' is given twice (see varnok-flash --help)\n",
                   argument.c_str());
      return kExitUsage;
    }
    devices.push_back(device);
  }
  CliOptions resolved = options;
  resolved.devices = devices;
  Station station(resolved);
  return station.Run();
}
