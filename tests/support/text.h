// Test helper: the questions the tests ask of a log transcript or a program's
// output, and the transcript in a run's file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test {

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The whole lines of a text, each without its '\n'; a last line that has no
// '\n' is not among them (EndsWithWholeLine tells whether there is one).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

inline bool EndsWithWholeLine(const std::string& text) { return text.empty() || text.back() == '\n'; }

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
