// The station's watch policy: the port table looked at (or slept on until a
// device comes or goes), a new device given time to settle, a busy one tried
// again, and a unit back after its reset told from a new one and left alone.
#include <algorithm>
#include <set>

#include "cli/json_output.h"
#include "cli/port_list.h"
#include "cli/station/station_state.h"
#include "link/port_inspect.h"
#include "link/receiver_usb_id.h"
#include "varnok_settings.h"

namespace station {

// The same ports as --list-ports shows (on Windows the system's list), each
// device once.
std::vector<std::string> Station::PresentDevices() const {
  std::set<std::string> seen;
  std::vector<std::string> devices;
  for (const PresentPort& port : PresentPorts())
    if (seen.insert(port.device).second) devices.push_back(port.device);
  return devices;
}

// Says why a device that says on USB it is something else is not the
// receiver's, and true for it.
bool Station::PassOver(const std::string& device) {
  const PortIdentity identity = InspectPort(device);
  if (ReceiverUsbIdVerdict(identity) != UsbIdVerdict::kOther) return false;
  const std::string reason = PassedOverReason(identity);
  if (m_options.json)
    Out(JsonObject("passed_over")
            .Text("device", device)
            .Text("usb_id", identity.vendorId + ":" + identity.productId)
            .Text("varnok_usb_id", ReceiverUsbId())
            .Text("reason", reason)
            .Line());
  else
    Note("varnok-flash: passing over " + device + ": " + reason + "\n");
  return true;
}

// A device that was there at the start, or whose unit has been updated, is
// left alone until it has gone. A new one is started at the second look that
// finds it, once its node has settled (its group and rights are set just
// after it appears). Every look tells the unit at each device by what it is
// (DeviceInstance), not by its name alone: plug events need not come (a
// container, a udev that has stopped), and a unit unplugged and another
// plugged in between two looks often get the same device name.
void Station::PollPortTable(bool first) {
  const std::vector<std::string> present = PresentDevices();
  std::map<std::string, std::string> now;
  for (const std::string& device : present) now[device] = DeviceInstance(device);
  for (auto it = m_watched.begin(); it != m_watched.end();) {
    // A device being updated is kept until its run has ended; then the
    // look after tells whether its unit is still the one there.
    const auto here = now.find(it->first);
    if (it->second == Seen::kRunning || (here != now.end() && here->second == m_instances[it->first])) {
      ++it;
      continue;
    }
    if (it->second == Seen::kDone && m_options.json) Out(JsonObject("unplugged").Text("device", it->first).Line());
    m_busyUntil.erase(it->first);
    m_instances.erase(it->first);
    it = m_watched.erase(it);
  }
  std::string left;
  for (const std::string& device : present) {
    const auto seen = m_watched.find(device);
    if (seen == m_watched.end()) {
      m_instances[device] = now[device];
      // Those there at the start are left alone whatever they are.
      if (!first && PassOver(device)) {
        m_watched[device] = Seen::kPassedOver;
        continue;
      }
      m_watched[device] = first ? Seen::kDone : Seen::kSettling;
      if (first) left += (left.empty() ? "" : ",") + JsonString(device);
    } else if (seen->second == Seen::kSettling && m_interrupted == 0) {
      const auto busy = m_busyUntil.find(device);
      if (busy != m_busyUntil.end() && Clock::now() < busy->second) continue;
      seen->second = Seen::kRunning;
      Start(device, true);
    }
  }
  if (!first) return;
  if (m_options.json) {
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
bool Station::BackAfterReset(const PortIdentity& identity) {
  if (identity.serial.empty()) return false;
  const auto updated = m_updatedUnits.find({identity.serial, identity.usbPort});
  if (updated == m_updatedUnits.end()) return false;
  const bool comeback = Clock::now() - updated->second < kResetComeback;
  m_updatedUnits.erase(updated);
  return comeback;
}

// A comeback whose verify has heard nothing for kComebackProbe is a receiver
// still starting up: its run is ended (it has only read) and the identity
// rule decides.
void Station::GiveUpSilentComebacks() {
  for (const auto& unit : m_units) {
    if (!unit->running || !unit->comeback || unit->probeGaveUp) continue;
    if (unit->done > 0 || unit->verdict != Verdict::kNone) continue;
    if (Clock::now() - unit->started < kComebackProbe) continue;
    unit->probeGaveUp = true;
    ChildInterrupt(unit->child, kExitInterrupted);
  }
}

// --watch with nothing to look after until a device comes or goes: no run,
// no device settling or waiting to be tried again, no progress lines left.
bool Station::AtRest() const {
  return !AnyRunning() && !(m_dirty && m_drawLines) &&
         std::all_of(m_watched.begin(), m_watched.end(),
                     [](const auto& w) { return w.second == Seen::kDone || w.second == Seen::kPassedOver; });
}

// --watch: a device another program held is tried again once it may be free,
// and its run counts no more. True if it will be.
bool Station::RetryWhenFree(Unit& unit) {
  if (m_options.mode != CliMode::kWatch || m_interrupted != 0 || unit.status != kExitBusy) return false;
  // Said once a plug-in; the child has said who holds it.
  if (!m_options.json && !m_busyUntil.contains(unit.device))
    Note("varnok-flash: " + unit.device + " is held by another program; trying again until it is free\n");
  m_busyUntil[unit.device] = Clock::now() + kBusyRetry;
  const auto seen = m_watched.find(unit.device);
  if (seen != m_watched.end()) seen->second = Seen::kSettling;
  return true;
}

// A unit back after its reset is left alone, counted as updated, where its
// flash proves it holds the image; and where it did not answer, by its
// identity. True if it is.
bool Station::LeaveComebackAlone(Unit& unit) {
  const bool holds = unit.status == kExitUpdated && unit.verdict == Verdict::kHolds;
  if (!holds && !unit.probeGaveUp && unit.status != kExitNotFound) return false;
  unit.status = kExitUpdated;
  unit.leftAlone =
      holds ? std::string("back after its reset, holds firmware ") + kFirmwareVersion : "back after its reset";
  return true;
}

// A watched unit's run is over: its device is done with, and one updated is
// remembered, so that it is known when it comes back after its reset. One
// that held the image already was sent the reset too (unless it was a
// comeback, left alone).
void Station::NoteWatchedEnd(const Unit& unit) {
  const auto seen = m_watched.find(unit.device);
  if (seen != m_watched.end()) seen->second = Seen::kDone;
  if (unit.status == kExitUpdated && unit.leftAlone.empty() && !unit.serial.empty())
    m_updatedUnits[{unit.serial, unit.usbPort}] = Clock::now();
}

}  // namespace station
