// The station's state, shared by its three files: the supervisor of the
// children (station.cpp), the watch policy (watch.cpp) and the view
// (view.cpp). Main thread only, but for what supervisor.h hands between
// threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/station/supervisor.h"
#include "cli/terminal.h"
#include "link/plug_events.h"
#include "link/port_inspect.h"

namespace station {

using namespace std::chrono_literals;

constexpr auto kWatchPoll = 500ms;  // how often --watch looks at the port table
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
// After Ctrl-C, how long the station's last lines may take to get out.
constexpr auto kOutputGrace = 3s;

// A verify's verdict as its child's JSON said it; the names live at that edge.
// kRefused: the read-back matched, but the receiver's own check refused the
// image (the JSON's verdict "differs").
enum class Verdict { kNone, kHolds, kDiffers, kRefused, kUnfinished, kCrossed };
Verdict VerdictNamed(std::string_view name);
const char* VerdictName(Verdict verdict);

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
  long ownRssKib = 0;  // the largest memory the run said it used, from its result
  std::string result;  // the result event's text
  bool resultSeen = false;
  bool superseded = false;  // --watch: a busy device's run, tried again since
  std::string lastLine;     // the last log line, for the progress line
  std::size_t done = 0, total = 0;
  Clock::time_point writeStart;
  bool writing = false;
  Verdict verdict = Verdict::kNone;  // the verify event's
  bool interruptSent = false;        // the station passed a Ctrl-C (or SIGTERM, SIGHUP) on to it
  std::string usbPort;               // where its USB device is plugged in, where known
  bool comeback = false;             // --watch: with the identity of a unit updated a moment ago
  bool probeGaveUp = false;          // a comeback whose verify had no answer within kComebackProbe
  std::string leftAlone;             // why it was left alone rather than updated; empty if it was not
};

std::string Trimmed(std::string text);
std::string Seconds(double seconds);
// A device that did not open is none the less a receiver's: another program
// held it, or this user may not open it.
bool DidNotOpen(const Unit& unit);
// An update that skipped a receiver already holding the image: its verify
// found the image, and nothing was written after.
bool AlreadyCurrent(const CliOptions& options, const Unit& unit);
// A run cut short by a signal that the station did not pass on was ended by
// someone else: say which signal, not "interrupted".
bool Interrupted(const Unit& unit);
// The unit's result as the summary and the result lines give it.
std::string ResultText(const CliOptions& options, const Unit& unit);

class Station {
 public:
  explicit Station(const CliOptions& options) : m_options(options) {}

  int Run();

 private:
  // With `watched`, a unit found by --watch: it may be one back after its
  // reset (BackAfterReset).
  void Start(const std::string& device, bool watched = false);
  void GiveUpSilentComebacks();
  void Handle(const Event& event);
  void HandleLine(Unit& unit, const std::string& line);
  void Ended(Unit& unit, const Event& event);
  bool RetryWhenFree(Unit& unit);
  bool LeaveComebackAlone(Unit& unit);
  void NoteWatchedEnd(const Unit& unit);
  void Interrupt(int status);
  void PollPortTable(bool first);
  std::vector<std::string> PresentDevices() const;
  bool PassOver(const std::string& device);
  bool BackAfterReset(const PortIdentity& identity);
  bool AnyRunning() const;
  bool AtRest() const;
  int ExitStatus() const;
  bool Counts(const Unit& unit) const;

  // Output. Standard output gets the results (or the JSON lines); the
  // progress lines stay at the foot of standard error's terminal.
  void Out(const std::string& text);
  void Note(const std::string& text);
  void EraseProgressLines();
  void DrawProgressLines();
  void Summary();
  void WriteLeftAlone(const Unit& unit);
  void WriteResult(const Unit& unit);

  const CliOptions& m_options;
  std::string m_program;
  std::vector<std::unique_ptr<Unit>> m_units;
  Clock::time_point m_begun = Clock::now();
  int m_interrupted = 0;

  // kPassedOver: a device that says on USB it is not the receiver.
  enum class Seen { kSettling, kRunning, kDone, kPassedOver };
  std::map<std::string, Seen> m_watched;
  // --watch: what each watched device was when it was first seen
  // (DeviceInstance); another unit at the same device is a new device.
  std::map<std::string, std::string> m_instances;
  // --watch: when each unit was updated, by its USB serial number and port.
  std::map<std::pair<std::string, std::string>, Clock::time_point> m_updatedUnits;
  std::map<std::string, Clock::time_point> m_busyUntil;  // --watch: busy devices, when to try again
  Clock::time_point m_nextPoll;
  PlugEvents* m_plug = nullptr;  // --watch on the platform's ports: the system's plug events

  TerminalTraits m_terminal;
  StreamWriter m_writer;
  bool m_drawLines = false;
  int m_drawnRows = 0;
  bool m_dirty = false;
  Clock::time_point m_lastDraw;
};

}  // namespace station
