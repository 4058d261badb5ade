// --json's strings: whatever bytes a device name or a log line holds, the
// line is valid JSON that a parser of the test's own reads back, and the
// station's own reader gives back the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/json_output.h"
#include "cli/station/child_lines.h"
#include "log/printable_text.h"

namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(JsonOutput, AnyBytesGiveValidJsonThatReadsBack) {
  struct Case {
    std::string text;
    std::string readBack;  // as UTF-8
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"nul \0 bell \a esc \x1b del \x7f"s, "nul \0 bell \a esc \x1b del \x7f"s},
      {"line\r\n\ttab", "line\r\n\ttab"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1"},
      // Not UTF-8: each byte stands for the Latin-1 character of its number.
      {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
      {"cut \xe2\x82", "cut \xc3\xa2\xc2\x82"},
      {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      // C1 and bidirectional controls, as UTF-8 and as raw bytes.
      {"csi \xc2\x9b"
       "2J osc \x9d"
       "0;t rlo \xe2\x80\xae lri \xe2\x81\xa6",
       "csi \xc2\x9b"
       "2J osc \xc2\x9d"
       "0;t rlo \xe2\x80\xae lri \xe2\x81\xa6"},
  };
  for (const Case& c : cases) {
    const std::string line = JsonObject("log").Text("text", c.text).Line();
    SCOPED_TRACE(line);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per object";
    // The line itself holds no control: a terminal shows it as it is.
    EXPECT_EQ(PrintableText(line.substr(0, line.size() - 1)), line.substr(0, line.size() - 1));
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["event"], "log");
    EXPECT_EQ(parsed["text"].get<std::string>(), c.readBack);

    JsonFields fields;
    ASSERT_TRUE(ParseJsonObject(line.substr(0, line.size() - 1), fields));
    EXPECT_EQ(fields["text"], c.readBack);
  }
  EXPECT_EQ(JsonString("csi \xc2\x9b"
                       "2J osc \x9d"
                       "0;t rlo \xe2\x80\xae lri \xe2\x81\xa6 nel \xc2\x85"),
            R"("csi \u009b2J osc \u009d0;t rlo \u202e lri \u2066 nel \u0085")");
}

TEST(JsonOutput, ReaderTakesOnlyWholeObjects) {
  JsonFields fields;
  EXPECT_TRUE(
      ParseJsonObject(R"({"event":"unit","n":12,"ok":true,"list":[{"a":"]"}],"s":"\u00e9\ud83d\udce1"})", fields));
  EXPECT_EQ(fields["n"], "12");
  EXPECT_EQ(fields["ok"], "true");
  EXPECT_EQ(fields["list"], R"([{"a":"]"}])");
  EXPECT_EQ(fields["s"], "\xc3\xa9\xf0\x9f\x93\xa1");
  for (const char* notWhole :
       {"", "plain text", "{\"event\":\"log\"", "{\"a\":1} trailing", "{\"a\":\"open}", "{\"a\"}", "[1,2]"})
    EXPECT_FALSE(ParseJsonObject(notWhole, fields)) << notWhole;
}

}  // namespace
