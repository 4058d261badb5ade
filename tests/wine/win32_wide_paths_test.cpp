// Paths in any script and of any length on Windows: the run logs' folder
// from the wide environment, the run's file made there, a --log file in a
// folder the system's code page cannot spell, and the same past MAX_PATH,
// where only the "\\?\" form reaches a file on Windows itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/run_log.h"
#include "log/win32/wide_text.h"
#include "support/text.h"

namespace {

// A folder of its own under the temporary folder, removed afterwards.
class WidePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    root_ = Utf8FromWide(temp) + "varnok-wide-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(MakeFolders(root_));
    saved_ = Environment(L"LOCALAPPDATA");
  }
  void TearDown() override {
    RunLogEnd();
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_.empty() ? nullptr : saved_.c_str());
    RemoveTree(WidePath(root_));
  }

  static std::wstring Environment(const wchar_t* name) {
    wchar_t value[32768] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return std::wstring(value, length < 32768 ? length : 0);
  }
  // Each folder of `path` below the root, made with the wide calls.
  bool MakeFolders(const std::string& path) {
    for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
      CreateDirectoryW(WidePath(path.substr(0, at)).c_str(), nullptr);
    return CreateDirectoryW(WidePath(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  }
  static void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(path);
        else
          DeleteFileW(path.c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }
  static std::string ReadAll(const std::string& path) {
    std::string text;
    if (std::FILE* file = _wfopen(WidePath(path).c_str(), L"rb")) {
      char chunk[4096];
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
      std::fclose(file);
    }
    return text;
  }
  // A folder below the root whose path passes MAX_PATH by far.
  std::string LongFolder() const {
    std::string path = root_;
    for (int i = 0; path.size() < 300; ++i) path += "\\Ordner-mit-einem-recht-langen-Namen-" + std::to_string(i);
    return path;
  }

  std::string root_;
  std::wstring saved_;
};

const char kText[] = "\r\nLooking up Varnok..\r\nCOM5 Opened\r\nChecking COM5... found a Varnok\r\n";

TEST_F(WidePaths, TheRunLogsGoIntoTheUsersFolderWhateverItsName) {
  // The names of the users whose logs were lost, and a folder past MAX_PATH.
  for (const std::string& folder : {root_ + "\\Дмитрий\\AppData\\Local", root_ + "\\Łukasz\\AppData\\Local",
                                    LongFolder() + "\\Zoë\\AppData\\Local"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(MakeFolders(folder));
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", WideFromUtf8(folder).c_str()));
    const std::string directory = RunLogDirectory();
    EXPECT_TRUE(test::EndsWith(directory, folder.substr(3) + "\\Varnok\\logs")) << directory;
    // The first run makes the folders; a file named outside the code page
    // beside the logs stops no later run's pruning.
    for (int run = 0; run < 2; ++run) {
      ASSERT_NE(RunLogBegin(), 0) << "the run's file was not made";
      const std::string path = RunLogPath();
      EXPECT_EQ(path.rfind(directory + "\\varnok-", 0), 0u) << path;
      RunLogWrite(kText, sizeof kText - 1);
      RunLogEnd();
      EXPECT_EQ(test::RunLogTranscript(ReadAll(path)), kText);
      std::FILE* other = _wfopen(WidePath(directory + "\\Журнал.txt").c_str(), L"wb");
      ASSERT_NE(other, nullptr);
      std::fclose(other);
    }
  }
}

TEST_F(WidePaths, ANamedLogFileIsWrittenInAnyFolderAndPastMaxPath) {
  for (const std::string& folder : {root_ + "\\Łukasz", LongFolder()}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(MakeFolders(folder));
    const std::string file = folder + "\\Przegląd aktualizacji.log";
    std::FILE* opened = nullptr;
    ASSERT_EQ(OpenNamedRunLog(file, opened), NamedRunLog::kOpened);
    ASSERT_NE(RunLogBeginInFile(opened, file), 0);
    RunLogWrite(kText, sizeof kText - 1);
    RunLogEnd();
    EXPECT_EQ(test::RunLogTranscript(ReadAll(file)), kText);
  }
}

TEST(WideText, Utf8AndUtf16RoundTripAndLongPathsTakeTheLongForm) {
  for (const std::string text : {"", "COM5", "C:\\Users\\Дмитрий", "Łukasz Żółć", "\xF0\x9F\x9B\xB0 satellite"})
    EXPECT_EQ(Utf8FromWide(WideFromUtf8(text)), text);
  EXPECT_EQ(WideFromUtf8("Дм"), std::wstring(L"\x0414\x043C"));
  EXPECT_EQ(WidePath("C:\\Users\\Łukasz\\log.txt"), WideFromUtf8("C:\\Users\\Łukasz\\log.txt"));
  EXPECT_EQ(WidePath("\\\\.\\COM75"), L"\\\\.\\COM75");
  std::string longPath = "C:\\Users\\x";
  while (longPath.size() < 300) longPath += "\\folder";
  EXPECT_EQ(WidePath(longPath), L"\\\\?\\" + WideFromUtf8(longPath));
  EXPECT_EQ(WidePath("\\\\server\\share" + longPath.substr(2)),
            L"\\\\?\\UNC\\server\\share" + WideFromUtf8(longPath.substr(2)));
  // Forward slashes and ".." are taken away, which the long form does not.
  EXPECT_EQ(WidePath(longPath + "/sub/../log.txt"), L"\\\\?\\" + WideFromUtf8(longPath + "\\log.txt"));
}

}  // namespace
