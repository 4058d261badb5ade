// docs/json.md and varnok-flash --json held together: every object the
// program writes in a single update, a verify, the station, --watch and the
// device list
// is an event the reference documents, with only the fields it documents, of
// the types it gives, those it calls "always" present; and every event it
// documents is seen in these runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/serial_port.h"
#include "sim/sim_receiver.h"
#include "support/fake_usb_ports.h"
#include "support/port_table_file.h"
#include "support/run_flash.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using test::Finished;
using test::PortTableFile;
using test::RunFlash;

struct Field {
  std::string type;
  bool always = false;
};

// A section's fields by name; the sections by their heading: an event
// ("result"), a nested list's items ("summary.units[]") or a nested object
// ("port.usb"). "" is the fields of every object.
using Reference = std::map<std::string, std::map<std::string, Field>>;

std::string Ticked(const std::string& cell) {
  std::string text = cell;
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') return text.substr(1, text.size() - 2);
  return {};
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
  return cells;
}

// The field tables and the outcome table of docs/json.md.
Reference ReadReference(std::map<std::string, std::string>& outcomes) {
  std::ifstream file(std::string(VARNOK_SOURCE_DIR) + "/docs/json.md");
  Reference reference;
  std::string section, heading;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("#")) {
      heading = line;
      section = line.starts_with("### ") ? Ticked(line.substr(4)) : "";
      continue;
    }
    if (!line.starts_with("| `")) continue;
    const std::vector<std::string> cells = Cells(line);
    if (heading == "## Outcomes") {
      outcomes[Ticked(cells.at(0))] = cells.at(1).substr(1, cells.at(1).size() - 2);
      continue;
    }
    if (cells.size() < 4) continue;
    const std::string name = Ticked(cells[0]);
    const std::string key = heading == "## Every object" ? "" : section;
    reference[key][name] = {cells[1].substr(1, cells[1].size() - 2), cells[2] == " always "};
  }
  return reference;
}

bool OfType(const json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "string or null") return value.is_string() || value.is_null();
  ADD_FAILURE() << "the reference names a type the test does not know: " << type;
  return false;
}

// One object against its section (and the common fields, for a line); the
// nested lists and objects against theirs.
void Check(const Reference& reference, const std::string& section, const json& object, bool line,
           const std::string& text) {
  SCOPED_TRACE(text);
  const auto found = reference.find(section);
  ASSERT_NE(found, reference.end()) << "not in docs/json.md: " << section;
  std::map<std::string, Field> fields = found->second;
  if (line)
    for (const auto& [name, field] : reference.at("")) fields[name] = field;
  for (const auto& [name, value] : object.items()) {
    const auto field = fields.find(name);
    if (field == fields.end()) {
      ADD_FAILURE() << "docs/json.md has no field " << section << "." << name;
      continue;
    }
    EXPECT_TRUE(OfType(value, field->second.type)) << section << "." << name << " is not " << field->second.type;
    const std::string list = section + "." + name + "[]";
    const std::string nested = section + "." + name;
    if (value.is_array() && reference.contains(list))
      for (const json& item : value) Check(reference, list, item, false, text);
    if (value.is_object()) Check(reference, nested, value, false, text);
  }
  for (const auto& [name, field] : fields)
    if (field.always) {
      EXPECT_TRUE(object.contains(name)) << section << " lacks " << name;
    }
}

TEST(JsonReference, EveryObjectIsDocumentedAndEveryEventSeen) {
  std::map<std::string, std::string> outcomes;
  const Reference reference = ReadReference(outcomes);
  ASSERT_TRUE(reference.contains("")) << "docs/json.md has no table of every object's fields";
  ASSERT_EQ(reference.at("").at("v").type, "integer");

  std::string dir = (std::filesystem::temp_directory_path() / "varnok-json-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const PortTableFile table;
  std::vector<Finished> runs;

  // The station: one receiver updated, one refusing the checksum; the runs'
  // state directory is a file, so each run says on standard error that it
  // cannot keep its log, which the station relays as a message.
  {
    sim::SimReceiver good, refusing([] {
      sim::SimOptions options;
      options.faults.confirmStatus = 0xEE;
      return options;
    }());
    ASSERT_TRUE(good.Start() && refusing.Start());
    std::ofstream(dir + "/not-a-directory") << "x";
    runs.push_back(RunFlash({"--port", good.DevicePath(), "--port", refusing.DevicePath(), "--json"}, {}, true,
                            {"XDG_STATE_HOME=" + dir + "/not-a-directory"}));
    EXPECT_EQ(runs.back().status, 1) << runs.back().out;
    // The updated one verified: it holds the image.
    runs.push_back(RunFlash({"--port", good.DevicePath(), "--verify", "--json"}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().out;
    EXPECT_NE(runs.back().out.find("\"outcome\":\"holds\""), std::string::npos) << runs.back().out;
  }
  // A single run on a device another program holds.
  {
    sim::SimReceiver held;
    ASSERT_TRUE(held.Start());
    SerialChannel* holder = SerialOpen(held.DevicePath().c_str(), kLineBaud);
    ASSERT_NE(holder, nullptr) << SerialLastError();
    runs.push_back(RunFlash({"--port", held.DevicePath(), "--json"}));
    EXPECT_EQ(runs.back().status, 75) << runs.back().out;
    // The device list, the held device among the rows.
    table.Write({held.DevicePath(), "-", dir + "/ttyACM2"});
    runs.push_back(RunFlash({"--list-ports", "--all", "--json"}, {}, true, {table.Environment()}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().out;
    SerialClose(holder);
  }
  // A build that names the receiver's USB ID: a USB device of another is
  // passed over, and the list says which devices have the receiver's.
  {
    sim::SimReceiver other;
    ASSERT_TRUE(other.Start());
    test::FakeUsbPorts usb;
    usb.Plug(other.DevicePath(), "1-3", "A10K3XYZ", "0403", "6001");
    table.Write({other.DevicePath()});
    const std::vector<std::string> environment = {table.Environment(), usb.Environment(),
                                                  "VARNOK_TEST_USB_ID=1d6b:0104"};
    runs.push_back(RunFlash({"--all", "--json"}, {}, true, environment));
    EXPECT_EQ(runs.back().status, 2) << runs.back().out;
    runs.push_back(RunFlash({"--list-ports", "--json"}, {}, true, environment));
    EXPECT_NE(runs.back().out.find("\"usb_id_is_varnok\":false"), std::string::npos) << runs.back().out;
  }
  // --watch: a receiver plugged in, updated and unplugged, then Ctrl-C.
  {
    sim::SimReceiver plugged;
    ASSERT_TRUE(plugged.Start());
    table.Write({});
    int step = 0;
    runs.push_back(RunFlash({"--watch", "--json"},
                            [&](pid_t station, const std::string& out) {
                              if (step == 0 && out.find("\"event\":\"watching\"") != std::string::npos) {
                                table.Write({plugged.DevicePath()});
                                ++step;
                              } else if (step == 1 && out.find("\"event\":\"result\"") != std::string::npos) {
                                table.Write({});
                                ++step;
                              } else if (step == 2 && out.find("\"event\":\"unplugged\"") != std::string::npos) {
                                kill(station, SIGINT);
                                ++step;
                              }
                            },
                            true, {table.Environment()}));
    EXPECT_EQ(step, 3) << runs.back().out;
  }
  // --simulate, and a single run stopped by Ctrl-C mid-update: its result
  // says where.
  {
    runs.push_back(RunFlash({"--simulate", "--json"}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().out;
    EXPECT_NE(runs.back().out.find("\"event\":\"simulated\",\"holds\":true,\"reset\":true"), std::string::npos)
        << runs.back().out;
    sim::SimOptions paced;
    paced.baud = kLineBaud;
    sim::SimReceiver slow(paced);
    ASSERT_TRUE(slow.Start());
    bool sent = false;
    runs.push_back(RunFlash({"--port", slow.DevicePath(), "--json"}, [&sent](pid_t child, const std::string& out) {
      if (!sent && out.find("\"done\":3072,") != std::string::npos) {
        kill(child, SIGINT);
        sent = true;
      }
    }));
    EXPECT_EQ(runs.back().status, 130) << runs.back().out;
    const std::string out = runs.back().out;
    const json result = json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1), nullptr, false);
    EXPECT_EQ(result.value("outcome", ""), "interrupted") << out;
    EXPECT_EQ(result.value("blocks", 0), 58) << out;
    EXPECT_GE(result.value("blocks_done", 0), 3) << out;
    EXPECT_EQ(result.value("reached", ""), "after " + std::to_string(result.value("blocks_done", 0)) +
                                               " of 58 blocks were written and verified")
        << out;
  }
  std::filesystem::remove_all(dir);

  std::set<std::string> seen;
  for (const Finished& run : runs) {
    EXPECT_TRUE(test::EndsWithWholeLine(run.out)) << run.out;
    double elapsed = 0;
    for (const std::string& line : test::Lines(run.out)) {
      const json object = json::parse(line, nullptr, false);
      ASSERT_TRUE(object.is_object()) << line;
      // One clock for the whole output, the station's runs' lines included
      // (under --watch a run starts long after the station).
      if (object.contains("elapsed") && object["elapsed"].is_number()) {
        EXPECT_GE(object["elapsed"].get<double>(), elapsed) << line;
        elapsed = object["elapsed"].get<double>();
      }
      ASSERT_TRUE(object.contains("event") && object["event"].is_string()) << line;
      const std::string event = object["event"];
      seen.insert(event);
      Check(reference, event, object, true, line);
      EXPECT_EQ(object.value("v", 0), 1) << line;
      // The outcome word is the one the reference gives the status.
      if (object.contains("outcome") && object.contains("status")) {
        const std::string outcome = object["outcome"];
        ASSERT_TRUE(outcomes.contains(outcome)) << "docs/json.md has no outcome " << outcome;
        const int status = object["status"];
        if (outcomes[outcome].find_first_not_of("0123456789") == std::string::npos) {
          EXPECT_EQ(std::to_string(status), outcomes[outcome]) << line;
        }
      }
    }
  }
  // left_alone needs a receiver back under its USB serial number, which a
  // pseudo-terminal has none of.
  for (const auto& [section, fields] : reference)
    if (!section.empty() && section.find('.') == std::string::npos && section != "left_alone") {
      EXPECT_TRUE(seen.contains(section)) << "no run wrote a " << section << " object";
    }
}

}  // namespace
