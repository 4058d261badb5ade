// Test helper: a program's --json output read back as one object per line,
// and the events of one name among them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/text.h"

namespace test {

// Every line of standard output as a JSON object; a line that is not one, or
// output that stops inside a line, fails the test.
inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  for (const std::string& line : Lines(out)) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
    if (parsed.is_object()) objects.push_back(parsed);
  }
  EXPECT_TRUE(EndsWithWholeLine(out)) << "standard output does not end with a whole line";
  return objects;
}

inline std::vector<nlohmann::json> EventsNamed(const std::vector<nlohmann::json>& lines,
                                               const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& line : lines)
    if (line.value("event", "") == event) found.push_back(line);
  return found;
}

}  // namespace test
