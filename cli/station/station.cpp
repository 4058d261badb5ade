// The station's supervisor. One thread per child reads its lines into a
// queue; the main thread alone starts children, looks at the port table,
// draws and writes, and takes Ctrl-C, which it passes on to every child still
// running and then waits for them all, so each one closes its port as after
// a single run.
#include "cli/station/station.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/station/child_lines.h"
#include "cli/port_argument.h"
#include "link/port_inspect.h"
#include "link/port_names.h"
#include "log/printable_text.h"
#include "cli/station/station_state.h"
#include "varnok_settings.h"

namespace station {

void Station::Start(const std::string& device, bool watched) {
  for (const auto& earlier : m_units)
    if (earlier->device == device && !earlier->running && earlier->status == kExitBusy) earlier->superseded = true;
  auto unit = std::make_unique<Unit>();
  unit->device = device;
  const PortIdentity identity = InspectPort(device);
  unit->serial = identity.serial;
  unit->usbPort = identity.usbPort;
  unit->comeback = watched && BackAfterReset(identity);
  unit->started = Clock::now();
  unit->lastLine = "starting";
  std::string error;
  std::vector<std::string> arguments = ChildArguments(m_options, device);
  // Reset a moment ago, it runs what it holds: a reset now would only bring
  // it back again.
  if (unit->comeback && m_options.skipCurrent && !m_options.noReset) arguments.push_back("--no-reset");
  unit->child = ChildStart(m_program, arguments, error);
  const std::size_t index = m_units.size();
  if (unit->child == nullptr) {
    unit->status = kExitFailed;
    unit->result = "could not start varnok-flash: " + error;
    m_units.push_back(std::move(unit));
    Ended(*m_units.back(), Event{index, true, {}, kExitFailed, {}});
    return;
  }
  unit->running = true;
  ChildProcess* child = unit->child;
  unit->reader = std::thread(ReadChild, index, child);
  m_units.push_back(std::move(unit));
  m_dirty = true;
}

void Station::HandleLine(Unit& unit, const std::string& line) {
  JsonFields fields;
  if (!ParseJsonObject(line, fields)) {
    // A run the station stopped says so on standard error as any run does;
    // the station says it once for all, and the run's result says where.
    if (unit.interruptSent && line.starts_with("varnok-flash: interrupted")) return;
    // A line of the child's own, meant for standard error.
    if (m_options.json)
      Out(JsonObject("message").Text("device", unit.device).Text("text", line).Line());
    else
      Note(unit.device + ": " + PrintableText(line) + "\n");
    return;
  }
  if (m_options.json) Out(JsonRestamped(line) + "\n");
  // What a child says is shown on this terminal: its texts, which may carry
  // a device's strings, are made printable here once more.
  const std::string& event = fields["event"];
  if (event == "log") {
    const std::string text = PrintableText(Trimmed(fields["text"]));
    if (!text.empty()) unit.lastLine = text;
  } else if (event == "progress") {
    unit.done = std::strtoull(fields["done"].c_str(), nullptr, 10);
    unit.total = std::strtoull(fields["total"].c_str(), nullptr, 10);
    if (!unit.writing) unit.writeStart = Clock::now();
    unit.writing = true;
  } else if (event == "verify") {
    // Two answers to one confirm are replies crossed as much as two to a read.
    unit.verdict = fields["crossed"] == "true" || fields["confirm"] == "contradicted" ? Verdict::kCrossed
                   : fields["confirm"] == "refused"                                   ? Verdict::kRefused
                                                    : VerdictNamed(fields["verdict"]);
  } else if (event == "found" || event == "result") {
    if (unit.serial.empty() && fields.contains("serial")) unit.serial = PrintableText(fields["serial"]);
    if (event == "result") {
      unit.result = PrintableText(fields["result"]);
      unit.resultSeen = true;
      if (fields.contains("max_rss_kib")) unit.ownRssKib = std::strtol(fields["max_rss_kib"].c_str(), nullptr, 10);
    }
  }
  m_dirty = true;
}

void Station::Ended(Unit& unit, const Event& event) {
  if (unit.reader.joinable()) unit.reader.join();
  ChildRelease(unit.child);
  unit.child = nullptr;
  unit.running = false;
  unit.status = event.status;
  unit.usage = event.usage;
  if (unit.ownRssKib > 0) unit.usage.maxRssKib = unit.ownRssKib;  // the run's own; the wait's is ours
  unit.seconds = std::chrono::duration<double>(Clock::now() - unit.started).count();
  if (RetryWhenFree(unit)) {
    m_dirty = true;
    return;
  }
  if (unit.comeback && LeaveComebackAlone(unit)) WriteLeftAlone(unit);
  WriteResult(unit);
  if (m_options.mode == CliMode::kWatch) NoteWatchedEnd(unit);
  m_dirty = true;
}

void Station::Handle(const Event& event) {
  Unit& unit = *m_units[event.unit];
  if (event.ended)
    Ended(unit, event);
  else
    HandleLine(unit, event.line);
}

void Station::Interrupt(int status) {
  m_interrupted = status;
  for (const auto& unit : m_units) {
    if (!unit->running) continue;
    unit->interruptSent = true;
    ChildInterrupt(unit->child, status);
  }
}

bool Station::AnyRunning() const {
  return std::any_of(m_units.begin(), m_units.end(), [](const auto& u) { return u->running; });
}

// Under --all and --watch a device without a receiver is no receiver of the
// station's, but one that did not open may be; a device named with --port is
// one. A busy device's run tried again counts no more.
bool Station::Counts(const Unit& unit) const {
  if (unit.superseded || !unit.leftAlone.empty()) return false;
  return m_options.mode == CliMode::kSeveralPorts || unit.status != kExitNotFound;
}

int Station::ExitStatus() const {
  int status = kExitUpdated;
  bool any = false;
  for (const auto& unit : m_units) {
    if (!Counts(*unit)) continue;
    any = true;
    status = WorseStatus(status, unit->status);
  }
  if (!any && m_options.mode == CliMode::kAll) return kExitNotFound;
  return status;
}

int Station::Run() {
  m_program = OwnExecutable();
  if (m_program.empty()) {
    std::fprintf(stderr, "varnok-flash: cannot find its own executable to start the updates\n");
    return kExitFailed;
  }
  CatchInterrupts();
  m_terminal = TerminalBegin();
  m_drawLines = m_terminal.bar && !m_options.quiet && !m_options.json;
  m_writer.Start();

  if (m_options.mode == CliMode::kSeveralPorts) {
    for (const std::string& device : m_options.devices) Start(device);
  } else if (m_options.mode == CliMode::kAll) {
    for (const std::string& device : PresentDevices())
      if (!PassOver(device)) Start(device);
  } else {
    // Listening before the first look, so no device that comes after it is
    // missed.
    if (PlatformPortTableInForce()) m_plug = PlugEventsOpen();
    PollPortTable(true);
    m_nextPoll = Clock::now() + kWatchPoll;
  }

  static const std::atomic<bool> kNothingToTake{false};
  for (;;) {
    // An output far behind is waited for, the children with it, until Ctrl-C.
    const bool taking = m_interrupted != 0 || !m_writer.FarBehind();
    if (taking)
      for (const Event& event : TakeEvents()) Handle(event);
    const bool watching = m_options.mode == CliMode::kWatch && m_interrupted == 0;
    if (!watching && !AnyRunning()) break;
    if (watching) GiveUpSilentComebacks();
    if (watching && Clock::now() >= m_nextPoll) {
      PollPortTable(false);
      m_nextPoll = Clock::now() + kWatchPoll;
    }
    if (m_dirty && Clock::now() - m_lastDraw >= kRedrawEvery && m_writer.Backlog() == 0) DrawProgressLines();
    if (watching && AtRest()) {
      // Asleep until a device comes or goes, Ctrl-C, or the next look at the
      // ports: the usual one without plug events, kRestPoll after the last
      // look with them.
      const auto now = Clock::now();
      if (m_plug != nullptr && m_nextPoll - now <= kWatchPoll) m_nextPoll = now + kRestPoll;
      const auto limit = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(m_nextPoll - now));
      const PlugWake wake = PlugEventsWait(m_plug, limit);
      if (wake == PlugWake::kLimit) continue;
      if (wake == PlugWake::kPlugged) m_nextPoll = Clock::now();
    }
    const int caught = WaitForEndOrInterrupt(taking ? EventsPending() : kNothingToTake, kLoopWait);
    // A second Ctrl-C is passed on too: the children then stop waiting for
    // their workers.
    if (caught != 0) Interrupt(caught);
  }
  PlugEventsClose(m_plug);
  EraseProgressLines();
  const bool cutShort = std::any_of(m_units.begin(), m_units.end(), [](const auto& u) { return Interrupted(*u); });
  if (cutShort && !m_options.json)
    Note(
        "varnok-flash: interrupted; every port is closed and each receiver keeps what its run "
        "had reached\n");
  Summary();
  TerminalEnd();
  // The last lines get out however long the output takes, unless Ctrl-C says
  // otherwise; then they have a grace, and the program ends without them.
  m_writer.Finish();
  int caught = m_interrupted != 0 ? m_interrupted : WaitForEndOrInterrupt(m_writer.Written());
  if (caught != 0 && WaitForEndOrInterrupt(m_writer.Written(), kOutputGrace) == 0 &&
      m_writer.Written().load(std::memory_order_acquire))
    caught = 0;
  if (caught != 0) std::_Exit(WorseStatus(ExitStatus(), caught));
  return ExitStatus();
}

}  // namespace station

int RunStation(const CliOptions& options) {
  std::vector<std::string> devices;
  for (const std::string& argument : options.devices) {
    std::string device;
    if (!DeviceForPortArgument(argument, device)) {
      std::fprintf(stderr, "varnok-flash: no port '%s' (the ports are %s)\n", argument.c_str(), kComNumberRange);
      return kExitUsage;
    }
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
      std::fprintf(stderr, "varnok-flash: '%s' is given twice (see varnok-flash --help)\n", argument.c_str());
      return kExitUsage;
    }
    devices.push_back(device);
  }
  CliOptions resolved = options;
  resolved.devices = devices;
  station::Station runs(resolved);
  return runs.Run();
}
