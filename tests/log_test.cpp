// The progress log: dropped without a sink, long text cut rather than lost,
// and two threads' calls never mixed inside one call's text.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log/log.h"
#include "log/printable_text.h"
#include "protocol/message_decoder.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

// What a device may call itself, shown: every character that could drive a
// terminal or reorder the line becomes one '?', and nothing else changes.
TEST(PrintableText, HostileDeviceStringsShowNoControl) {
  struct Case {
    const char* name;
    // These are std::string so that text can hold a NUL byte: the C0 case uses the s suffix, which
    // keeps what follows its \0.
    std::string text, shown;
  };
  // A whole character that is refused becomes one '?' however many bytes it takes, so e2 80 ae
  // gives one, while broken UTF-8 gives one per byte: ed a0 80 gives three. Some literals are
  // split after a hex escape because "\x9b2J" would read the 2 as a third hex digit.
  const Case cases[] = {
      {"plain", "FT232R USB UART", "FT232R USB UART"},
      {"other scripts", "M\xc3\xbcller \xe2\x82\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x93\xa1",
       "M\xc3\xbcller \xe2\x82\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x93\xa1"},
      {"C0, tab, line ends, DEL", "a\0b\x1b[2J\tc\r\nd\x7f"s, "a?b?[2J?c??d?"},
      {"C1 as UTF-8: CSI, OSC, NEL",
       "x\xc2\x9b"
       "2J \xc2\x9d"
       "0;t\xc2\x9c \xc2\x85 \xc2\x80\xc2\x9f",
       "x?2J ?0;t? ? ??"},
      {"C1 as a raw byte",
       "x\x9b"
       "2J \x9d"
       "0;t\x9c",
       "x?2J ?0;t?"},
      {"bidi overrides and embeddings",
       "A\xe2\x80\xae"
       "evil\xe2\x80\xac \xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad",
       "A?evil? ???"},
      {"bidi isolates", "\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "?x?y?z?"},
      {"bidi marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "???"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a?b?"},
      {"a neighbour of the bidi controls stays", "\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xa5",
       "\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xa5"},
      {"cut sequence", "cut \xe2\x82", "cut ??"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"lone continuation and lead", "\x80 \xff", "? ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintableText(c.text), c.shown);
    EXPECT_EQ(PrintableText(c.shown), c.shown) << "what is shown is shown again unchanged";
  }
}

TEST(Log, TextLoggedWithNoSinkIsDropped) {
  test::StartLogCapture();
  LogPrintf("before ");
  SetLogSink(nullptr);
  LogPrintf("while none is installed ");
  // The expected text lacks "before " as well, so a second start must also empty the capture.
  test::StartLogCapture();
  LogPrintf("after %d\r\n", 2);
  EXPECT_EQ(test::CapturedLog(), "after 2\r\n");
  test::StopLogCapture();
}

TEST(Log, TextLongerThanTheBufferIsCutAt2047Characters) {
  // The lengths lie on both sides of the limit: the first two fit whole, the last two lose their
  // tail. For the short ones substr returns the full text, so one expectation serves all four.
  const std::size_t lengths[] = {kLogBufferSize - 2, kLogBufferSize - 1, kLogBufferSize, 5000};
  for (std::size_t length : lengths) {
    std::string text(length, 'x');
    // A letter every 100 characters, a at 0, b at 100 and so on, makes text that was shifted or
    // lost in the middle differ from the expected prefix.
    for (std::size_t i = 0; i < length; i += 100) text[i] = static_cast<char>('a' + i / 100 % 26);
    test::StartLogCapture();
    LogPrintf("%s", text.c_str());
    EXPECT_EQ(test::CapturedLog(), text.substr(0, kLogBufferSize - 1)) << length;
  }
  test::StopLogCapture();
}

TEST(Log, CallsFromTwoThreadsMixOnlyAtCallBoundaries) {
  test::StartLogCapture();
  constexpr int kLines = 2000;
  auto writer = [](char mark) {
    const std::string line = std::string(60, mark) + "\r\n";
    for (int i = 0; i < kLines; ++i) LogPrintf("%s", line.c_str());
  };
  std::thread worker(writer, 'w');
  std::thread reader(writer, 'r');
  worker.join();
  reader.join();
  const std::string log = test::CapturedLog();
  test::StopLogCapture();
  // Two writers, 2000 lines, 60 marks and a line end make 248000 bytes. It is an ASSERT because
  // the loop below steps through the log in whole 62-byte lines.
  ASSERT_EQ(log.size(), 2u * kLines * 62);
  for (std::size_t at = 0; at < log.size(); at += 62) {
    const std::string line = log.substr(at, 62);
    ASSERT_EQ(line, std::string(60, line[0]) + "\r\n") << "torn line at byte " << at;
  }
}

// What the decoder logs of the receiver's messages is the receiver's records,
// which a run's file may stop keeping; the updater's own lines are not.
std::string g_records, g_own;

// The flag is read while the sink runs, so it must still be set when the decoder's text arrives.
// The strings have no lock, as this test logs from one thread.
void SortingSink(const char* text, std::size_t length) {
  (LoggingReceiverRecords() ? g_records : g_own).append(text, length);
}

TEST(Log, TheDecodersLinesAreTheReceiversRecordsAndNothingElse) {
  SetLogSink(SortingSink);
  LogPrintf("send block 1/58 ");
  // The length byte 3 gives "len 2", and the dump starts at that byte: 03 01. The final 2 is not
  // shown.
  const uint8_t ack[] = {0x7C, 80, 3, 1, 2};  // an acknowledgement, sub-code 80
  OnVendorMessage(ack, sizeof ack);
  LogPrintf("........ ........ok\r\n");
  {
    // Once both nested scopes have closed the flag must be clear, or "Update successful" would
    // land in g_records.
    const ReceiverRecordsScope outer;
    const ReceiverRecordsScope inner;
  }
  LogPrintf("Update successful\r\n");
  SetLogSink(nullptr);
  EXPECT_EQ(g_records, "Received 'Ack' len 2 <03 01 >\r\n");
  EXPECT_EQ(g_own, "send block 1/58 ........ ........ok\r\nUpdate successful\r\n");
}

}  // namespace
