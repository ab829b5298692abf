// What each mode makes of an input's spaces, quotes, backslashes and "$": the input becomes part
// of the command text, which the shell reads, or which no-shell mode splits, after it is built.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

TEST(InputText, EachModeReadsTheInputAsPartOfTheCommandText) {
  struct Case {
    const char* name;
    std::vector<std::string> template_words;
    std::string input;
    std::string out;  // "@HOME@" stands for the run's home directory
    int status = 0;
  };
  const std::string shell = "printf '[%s]' {}";
  const std::string shell_quoted = "printf '[%s]' '{}'";
  const std::string no_shell = "printf [%s] {}";
  const std::string no_shell_quoted = "printf [%s] \"{}\"";
  const std::vector<Case> cases = {
      {"shell: spaces split the input", {shell}, "my file", "[my][file]"},
      {"shell: its quotes are the shell's", {shell}, "\"a b\"", "[a b]"},
      {"shell: a backslash escapes", {shell}, "a\\b", "[ab]"},
      {"shell: $ expands", {shell}, "$HOME", "[@HOME@]"},
      {"shell, single quotes: spaces, backslashes and $ stay",
       {shell_quoted},
       "my file\\$HOME",
       "[my file\\$HOME]"},
      {"shell, single quotes: a single quote ends them", {shell_quoted}, "it's", "", 1},
      {"no shell: spaces split the input", {"-n", no_shell}, "my file", "[my][file]"},
      {"no shell: $ and single quotes are plain text", {"-n", no_shell}, "$HOME's", "[$HOME's]"},
      {"no shell: a backslash escapes a space", {"-n", no_shell}, "a\\ b", "[a b]"},
      {"no shell: a backslash before a letter stays", {"-n", no_shell}, "a\\b", "[a\\b]"},
      {"no shell, double quotes: spaces stay", {"-n", no_shell_quoted}, "my file", "[my file]"},
      {"no shell, double quotes: a double quote ends them",
       {"-n", no_shell_quoted},
       "say \"hi\"",
       "[say ][hi]"},
      {"no shell, double quotes: a backslash escapes the closing one",
       {"-n", no_shell_quoted},
       "a\\",
       "[a\"]"},
  };
  for (const Case& c : cases) {
    TempDir home;
    RunOptions options;
    options.home = home.str();
    std::vector<std::string> args = c.template_words;
    args.insert(args.end(), {":::", c.input});
    RunResult r = run_fanrun(args, options);
    std::string out = c.out;
    if (auto at = out.find("@HOME@"); at != std::string::npos) out.replace(at, 6, home.str());
    // printf ends no line; the captured last line gets its line feed.
    if (!out.empty()) out += "\n";
    EXPECT_EQ(r.out, out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    // A command the shell cannot read is a job that wrote to its standard error.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace fanrun::test
