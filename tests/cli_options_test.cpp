// varnok-flash's options where they are written down outside the program:
// the README's table names the options --help names, with the same values,
// and the bash completion offers every option of the table and knows which
// take a value.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  pclose(pipe);
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool IsValueName(const std::string& word) {
  return !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
}

// "--port DEVICE", "--all", "-q": each option among `words`, with the value
// name that follows it.
void AddOptions(const std::vector<std::string>& words, std::set<std::string>& options) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) continue;
    std::string option = words[i];
    if (i + 1 < words.size() && IsValueName(words[i + 1])) option += " " + words[++i];
    options.insert(option);
  }
}

// The options the README's option table names in its first column.
std::set<std::string> ReadmeOptions() {
  std::ifstream file(std::string(VARNOK_SOURCE_DIR) + "/README.md");
  std::set<std::string> options;
  bool inTable = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("| option |")) {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) continue;
    if (!line.starts_with("|")) break;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    std::string ticked;
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
      const std::size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      ticked += " " + cell.substr(open + 1, close - open - 1);
      open = close + 1;
    }
    AddOptions(Words(ticked), options);
  }
  return options;
}

// The options the program's --help lists, one or two to a line ("-q, --quiet").
std::set<std::string> HelpOptions() {
  std::stringstream help(Output(std::string("'") + VARNOK_SHIPPED_FLASH_PROGRAM + "' --help"));
  std::set<std::string> options;
  for (std::string line; std::getline(help, line);) {
    if (line == "Exit status:") break;
    if (!line.starts_with("  -")) continue;
    std::string names = line.substr(2, line.find("  ", 2) - 2);
    for (std::size_t comma; (comma = names.find(',')) != std::string::npos;) names[comma] = ' ';
    AddOptions(Words(names), options);
  }
  return options;
}

std::string Shown(const std::set<std::string>& options) {
  std::string shown;
  for (const std::string& option : options) shown += " '" + option + "'";
  return shown;
}

TEST(CliOptions, ReadmeTableNamesTheOptionsOfTheHelp) {
  const std::set<std::string> readme = ReadmeOptions();
  const std::set<std::string> help = HelpOptions();
  ASSERT_FALSE(help.empty()) << "varnok-flash --help listed no option";
  ASSERT_FALSE(readme.empty()) << "README.md has no '| option |' table";
  std::set<std::string> onlyHelp, onlyReadme;
  for (const std::string& option : help)
    if (!readme.contains(option)) onlyHelp.insert(option);
  for (const std::string& option : readme)
    if (!help.contains(option)) onlyReadme.insert(option);
  EXPECT_TRUE(onlyHelp.empty()) << "in --help, missing from README.md's option table:" << Shown(onlyHelp);
  EXPECT_TRUE(onlyReadme.empty()) << "in README.md's option table, not in --help:" << Shown(onlyReadme);
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Output("command -v bash").empty()) GTEST_SKIP() << "bash not found: apt-get install bash";
    char folder[] = "/tmp/varnok-completion-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::filesystem::create_directory(folder_ / "here");
    std::ofstream(folder_ / "here" / "run.log") << "a file to offer\n";
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // What the completion offers for the command line `words`, the last one
  // being completed, run in a folder holding the file run.log.
  std::set<std::string> Offered(const std::vector<std::string>& words) {
    std::string line = "'" + std::string(VARNOK_SHIPPED_FLASH_PROGRAM) + "'";
    for (const std::string& word : words) line += " '" + word + "'";
    const std::string script = "cd '" + (folder_ / "here").string() + "' && . '" + VARNOK_SOURCE_DIR +
                               "/packaging/varnok-flash.bash-completion' && COMP_WORDS=(" + line +
                               ") && COMP_CWORD=" + std::to_string(words.size()) +
                               " && _varnok_flash && printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::ofstream(folder_ / "complete.sh") << script << "\n";
    std::set<std::string> offered;
    for (const std::string& word : Words(Output("bash '" + (folder_ / "complete.sh").string() + "'")))
      offered.insert(word);
    return offered;
  }

  std::filesystem::path folder_;
};

TEST_F(Completion, OffersEveryOptionOfTheTable) {
  std::set<std::string> names;
  for (const CliOption& option : kCliOptions) {
    names.insert(std::string(option.name));
    if (option.shortName != 0) names.insert(std::string("-") + option.shortName);
  }
  EXPECT_EQ(Offered({"-"}), names);
  EXPECT_EQ(Offered({"--json", "-"}), names) << "an option after a flag";
}

// After an option that takes a value, the value: a FILE from the folder,
// and never another option.
TEST_F(Completion, CompletesTheValueOfAnOptionThatTakesOne) {
  for (const CliOption& option : kCliOptions) {
    SCOPED_TRACE(option.name);
    const std::set<std::string> offered = Offered({std::string(option.name), "-"});
    if (option.valueName.empty()) {
      EXPECT_TRUE(offered.contains("--json")) << "a flag's next word is offered the options";
      continue;
    }
    EXPECT_FALSE(offered.contains("--json")) << "a value is not offered the options";
    if (option.valueName == "FILE") {
      EXPECT_EQ(Offered({std::string(option.name), ""}), std::set<std::string>{"run.log"});
    }
  }
}

}  // namespace
