// The station's view: the progress block at the foot of the terminal, each
// unit's result line, and the summary (a table, or the JSON summary).
#include <algorithm>
#include <array>
#include <cstdio>

#include "cli/json_output.h"
#include "cli/progress_bar.h"
#include "cli/station/station_state.h"
#include "varnok_settings.h"

namespace station {

// Turns the units' state into what the user reads: result texts, a block of progress rows redrawn
// in place, and the closing summary. Everything goes out through the station's writer, results to
// standard output, notes and progress rows to standard error. `m_drawnRows` ties the output
// together: it holds how many rows of the block are on the screen, so text can first clear them
// away, and `m_dirty` then asks the main loop to draw them again.
Verdict VerdictNamed(std::string_view name) {
  if (name == "holds") return Verdict::kHolds;
  if (name == "differs") return Verdict::kDiffers;
  if (name == "unfinished") return Verdict::kUnfinished;
  if (name == "crossed") return Verdict::kCrossed;
  return Verdict::kNone;
}

// Not the exact inverse of VerdictNamed: kRefused gives "differs", which reads back as kDiffers.
// HandleLine therefore sets kRefused from the confirm field instead.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kHolds: return "holds";
    case Verdict::kDiffers:
    case Verdict::kRefused: return "differs";
    case Verdict::kUnfinished: return "unfinished";
    case Verdict::kCrossed: return "crossed";
    case Verdict::kNone: break;
  }
  return "";
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

bool DidNotOpen(const Unit& unit) { return unit.status == kExitBusy || unit.status == kExitNoPermission; }

bool AlreadyCurrent(const CliOptions& options, const Unit& unit) {
  return options.skipCurrent && unit.status == kExitUpdated && unit.verdict == Verdict::kHolds;
}

bool Interrupted(const Unit& unit) { return unit.status >= 128 && unit.interruptSent; }

// The order of the tests matters. A unit left alone also has a status, and an interrupted one also
// has a status of 128 or more, so the narrower case comes first. A status of 137 without a
// passed-on interrupt reads "ended by signal 9".
std::string ResultText(const CliOptions& options, const Unit& unit) {
  if (!unit.leftAlone.empty()) return "left alone: " + unit.leftAlone;
  if (Interrupted(unit)) return "interrupted";
  if (unit.status >= 128) return "ended by signal " + std::to_string(unit.status - 128);
  if (DidNotOpen(unit)) return unit.status == kExitBusy ? "device busy" : "no permission";
  if (options.verify && unit.status != kExitNotFound) {
    if (unit.verdict == Verdict::kHolds) return std::string("holds ") + kFirmwareVersion;
    if (unit.verdict == Verdict::kDiffers) return "differs";
    if (unit.verdict == Verdict::kRefused) return "refused by its own check";
    if (unit.verdict == Verdict::kCrossed) return "replies crossed";
    return "no answer";
  }
  if (AlreadyCurrent(options, unit)) return std::string("already holds firmware ") + kFirmwareVersion;
  if (!unit.result.empty()) return unit.result;
  return "ended with status " + std::to_string(unit.status);
}

// Once Ctrl-C was taken, an output far behind takes nothing more: the runs
// must still be seen to their ends.
void Station::Out(const std::string& text) {
  if (m_interrupted != 0 && m_writer.FarBehind()) return;
  if (m_terminal.shared) EraseProgressLines();
  m_writer.Write(StdStream::kOut, text);
}

void Station::Note(const std::string& text) {
  if (m_interrupted != 0 && m_writer.FarBehind()) return;
  // Unlike in Out, the rows are cleared whatever the terminal is, since they stand on this same
  // stream.
  EraseProgressLines();
  m_writer.Write(StdStream::kErr, text);
}

void Station::EraseProgressLines() {
  // The cursor rests on the line below the block, so going up by the row count reaches its first
  // row. Zero must not get that far: terminals commonly take a move of 0 as a move of 1.
  if (m_drawnRows == 0) return;
  m_writer.Write(StdStream::kErr, "\r\033[" + std::to_string(m_drawnRows) + "A\033[J");
  m_drawnRows = 0;
  m_dirty = true;
}

void Station::DrawProgressLines() {
  if (!m_drawLines) return;
  int rows = 0, columns = 80;
  if (!TerminalSize(rows, columns)) rows = 24;
  std::vector<const Unit*> running;
  std::size_t deviceWidth = 0;
  for (const auto& unit : m_units) {
    if (!unit->running) continue;
    running.push_back(unit.get());
    deviceWidth = std::max(deviceWidth, unit->device.size());
  }
  // The block stays shorter than the screen, because moving the cursor up cannot reach rows that
  // have scrolled off the top.
  const int room = std::max(1, rows - 2);
  std::string out;
  if (m_drawnRows > 0) out = "\r\033[" + std::to_string(m_drawnRows) + "A";
  int drawn = 0;
  const int width = columns - 1;  // the last column would wrap on some terminals
  for (std::size_t i = 0; i < running.size(); ++i) {
    const Unit& unit = *running[i];
    std::string row;
    // The last row sums up what does not fit. With room for 8 rows and 12 units running, 7 are
    // drawn and the eighth says "... and 5 more"; with 8 running, the eighth unit gets the row
    // itself.
    if (drawn == room - 1 && running.size() - i > 1) {
      row = "... and " + std::to_string(running.size() - i) + " more";
    } else {
      row = unit.device + std::string(deviceWidth - unit.device.size() + 2, ' ');
      const int left = width - static_cast<int>(row.size());
      // Once everything is written, the bar gives way to the child's last log line.
      if (unit.writing && unit.done < unit.total) {
        ProgressState state;
        state.done = unit.done;
        state.total = unit.total;
        state.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unit.writeStart);
        row += RenderProgressBar(state, std::max(0, left));
      } else {
        row += unit.lastLine;
      }
    }
    // A row that wrapped would take two screen lines but count as one in `m_drawnRows`, and the
    // next move up would stop short.
    if (static_cast<int>(row.size()) > width) row.resize(static_cast<std::size_t>(std::max(0, width)));
    out += "\033[2K" + row + "\n";
    if (++drawn == room) break;
  }
  // Clears what is left below when the block has shrunk, say from 3 rows to 2.
  out += "\033[J";
  m_writer.Write(StdStream::kErr, std::move(out));
  m_drawnRows = drawn;
  m_dirty = false;
  m_lastDraw = Clock::now();
}

void Station::Summary() {
  const int status = ExitStatus();
  const double seconds = std::chrono::duration<double>(Clock::now() - m_begun).count();
  // An audit counts the receivers that hold the image; an update those it
  // wrote, and apart from them those that held it already.
  int receivers = 0, updated = 0, current = 0, leftAlone = 0;
  for (const auto& unit : m_units) {
    // Counted before the Counts test, which turns such units away.
    if (!unit->leftAlone.empty()) ++leftAlone;
    if (!Counts(*unit)) continue;
    ++receivers;
    if (unit->status != kExitUpdated) continue;
    if (AlreadyCurrent(m_options, *unit))
      ++current;
    else
      ++updated;
  }
  if (m_options.json) {
    std::string list;
    for (const auto& unit : m_units) {
      // The later run for the same device has a row of its own, so the device is not listed twice
      // for one busy spell.
      if (unit->superseded) continue;
      JsonObject row;
      row.Text("device", unit->device);
      if (!unit->serial.empty()) row.Text("serial", unit->serial);
      row.Number("status", unit->status)
          .Text("result", ResultText(m_options, *unit))
          .Text("outcome", unit->leftAlone.empty()
                               ? JsonOutcome(unit->status, m_options.verify, VerdictName(unit->verdict))
                               : "left_alone")
          .Number("seconds", unit->seconds, 3)
          .Number("cpu_seconds", unit->usage.cpuSeconds, 3)
          .Number("max_rss_kib", static_cast<double>(unit->usage.maxRssKib));
      list += (list.empty() ? "" : ",") + row.Closed();
    }
    JsonObject summary("summary");
    summary.Number("status", status)
        .Text("outcome", JsonOutcome(status, m_options.verify))
        .Number("receivers", receivers);
    if (m_options.verify)
      summary.Number("holding", updated);
    else
      summary.Number("updated", updated).Number("already_current", current).Number("left_alone", leftAlone);
    Out(summary.Number("seconds", seconds, 3).Raw("units", "[" + list + "]").Line());
    return;
  }
  if (m_units.empty()) {
    Out(m_options.mode == CliMode::kWatch ? "No receiver was plugged in.\n" : "Varnok not found\n");
    return;
  }
  const std::string header[4] = {"device", "USB serial", m_options.verify ? "verdict" : "result", "time"};
  std::vector<std::array<std::string, 4>> rows;
  for (const auto& unit : m_units)
    if (!unit->superseded)
      rows.push_back({unit->device, unit->serial.empty() ? "-" : unit->serial, ResultText(m_options, *unit),
                      Seconds(unit->seconds)});
  // Starting from the headers and widening for each row keeps every width at least as large as its
  // cells; the unsigned subtractions in `format` depend on that.
  std::size_t width[4] = {header[0].size(), header[1].size(), header[2].size(), header[3].size()};
  for (const auto& row : rows)
    for (int c = 0; c < 4; ++c) width[c] = std::max(width[c], row[c].size());
  // Three columns are padded on the right, the time on the left: beside "12.3 s", "9.8 s" gets one
  // space before it.
  const auto format = [&width](const std::string* cells) {
    std::string line;
    for (int c = 0; c < 3; ++c) line += cells[c] + std::string(width[c] - cells[c].size() + 2, ' ');
    return line + std::string(width[3] - cells[3].size(), ' ') + cells[3] + "\n";
  };
  std::string table = "\n" + format(header);
  for (const auto& row : rows) table += format(row.data());
  // Units already current are within `receivers` but not `updated`: three receivers with one
  // already current give "2 of 3 receivers updated, 1 already held firmware" and the version.
  table += std::to_string(updated) + " of " + std::to_string(receivers) +
           (receivers == 1 ? " receiver" : " receivers") +
           (m_options.verify ? std::string(receivers == 1 ? " holds" : " hold") + " firmware " + kFirmwareVersion
                             : " updated");
  if (current > 0) table += ", " + std::to_string(current) + " already held firmware " + kFirmwareVersion;
  if (leftAlone > 0)
    table += ", " + std::to_string(leftAlone) + " left alone (back after " +
             (leftAlone == 1 ? "its reset)" : "their resets)");
  table += " in " + Seconds(seconds) + "\n";
  Out(table);
}

// A unit left alone says why, under --json, where its result follows.
void Station::WriteLeftAlone(const Unit& unit) {
  // Without --json the reason is part of ResultText, so WriteResult shows it.
  if (!m_options.json) return;
  Out(JsonObject("left_alone")
          .Text("device", unit.device)
          .Text("serial", unit.serial)
          .Text("reason", unit.leftAlone)
          .Line());
}

// A unit's result line: under --json the child's own result has gone out
// already, and one is written here only for a child that gave none.
void Station::WriteResult(const Unit& unit) {
  // HandleLine sets `resultSeen` when it has passed the child's result on. A child that could not
  // be started has none, so its line is made here.
  if (m_options.json) {
    if (!unit.resultSeen)
      Out(JsonObject("result")
              .Text("device", unit.device)
              .Number("status", unit.status)
              .Text("result", ResultText(m_options, unit))
              .Text("outcome", JsonOutcome(unit.status, m_options.verify, VerdictName(unit.verdict)))
              .Number("seconds", unit.seconds, 3)
              .Line());
  } else if (!m_options.quiet) {
    std::string line = unit.device;
    if (!unit.serial.empty()) line += " (USB serial " + unit.serial + ")";
    // A Windows device name ends in its own colon ("COM5:").
    if (!line.ends_with(":")) line += ":";
    Out(line + " " + ResultText(m_options, unit) + ", " + Seconds(unit.seconds) + "\n");
  }
}

}  // namespace station
