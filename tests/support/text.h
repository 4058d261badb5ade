// Test helper: the questions the tests ask of a log transcript, and the
// transcript in a run's file.
#pragma once

#include <cstddef>
#include <string>

namespace test {

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A run's file without the lines of its own (they start "# ": the header, the
// notes between the log's lines, the elapsed time at the end): the log's text
// as it was handed over.
inline std::string RunLogTranscript(const std::string& file) {
  std::string transcript;
  for (std::size_t at = 0; at < file.size();) {
    std::size_t end = file.find("\r\n", at);
    end = end == std::string::npos ? file.size() : end + 2;
    if (file.compare(at, 2, "# ") != 0) transcript.append(file, at, end - at);
    at = end;
  }
  return transcript;
}

}  // namespace test
