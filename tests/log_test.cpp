// The progress log: dropped without a sink, long text cut rather than lost,
// and two threads' calls never mixed inside one call's text.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log/log.h"
#include "protocol/message_decoder.h"
#include "support/log_capture.h"

namespace {

TEST(Log, TextLoggedWithNoSinkIsDropped) {
  test::StartLogCapture();
  LogPrintf("before ");
  SetLogSink(nullptr);
  LogPrintf("while none is installed ");
  test::StartLogCapture();
  LogPrintf("after %d\r\n", 2);
  EXPECT_EQ(test::CapturedLog(), "after 2\r\n");
  test::StopLogCapture();
}

TEST(Log, TextLongerThanTheBufferIsCutAt2047Characters) {
  const std::size_t lengths[] = {kLogBufferSize - 2, kLogBufferSize - 1, kLogBufferSize, 5000};
  for (std::size_t length : lengths) {
    std::string text(length, 'x');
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
  ASSERT_EQ(log.size(), 2u * kLines * 62);
  for (std::size_t at = 0; at < log.size(); at += 62) {
    const std::string line = log.substr(at, 62);
    ASSERT_EQ(line, std::string(60, line[0]) + "\r\n") << "torn line at byte " << at;
  }
}

// What the decoder logs of the receiver's messages is the receiver's records,
// which a run's file may stop keeping; the updater's own lines are not.
std::string g_records, g_own;

void SortingSink(const char* text, std::size_t length) {
  (LoggingReceiverRecords() ? g_records : g_own).append(text, length);
}

TEST(Log, TheDecodersLinesAreTheReceiversRecordsAndNothingElse) {
  SetLogSink(SortingSink);
  LogPrintf("send block 1/58 ");
  const uint8_t ack[] = {0x7C, 80, 3, 1, 2};  // an acknowledgement, sub-code 80
  OnVendorMessage(ack, sizeof ack);
  LogPrintf("........ ........ok\r\n");
  {
    const ReceiverRecordsScope outer;
    const ReceiverRecordsScope inner;
  }
  LogPrintf("Update successful\r\n");
  SetLogSink(nullptr);
  EXPECT_EQ(g_records, "Received 'Ack' len 2 <03 01 >\r\n");
  EXPECT_EQ(g_own, "send block 1/58 ........ ........ok\r\nUpdate successful\r\n");
}

}  // namespace
