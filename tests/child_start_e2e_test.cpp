// Whole runs whose children start the way a shell would start them: files without "#!",
// commands that look like shell options, and job counts far above the number of inputs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

struct Fanrun {
  TempDir home;
  // `path`, when given, replaces PATH for the program (an appended entry would not win).
  RunResult run(const std::vector<std::string>& args,
                const std::optional<std::string>& path = std::nullopt) {
    RunOptions options;
    options.home = home.str();
    options.timeout_seconds = 60;
    std::vector<std::string> argv;
    if (path) argv = {"env", "PATH=" + *path};
    argv.push_back(fanrun_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_command(argv, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  std::string processed() const { return read_file(home.data_dir() / "processed"); }
};

void make_executable(const std::filesystem::path& file, const std::string& content) {
  write_file(file, content);
  ::chmod(file.c_str(), 0755);
}

TEST(ChildStart, FilesWithoutAnInterpreterLineRunThroughTheShell) {
  TempDir dir;
  const std::string script = (dir.path() / "script").string();
  const std::string empty = (dir.path() / "empty").string();
  make_executable(script, "echo from-script \"$0\" \"$@\"\n");
  make_executable(empty, "");
  const std::string system_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    bool in_path = false;  // the script's directory comes first in PATH
  };
  const std::vector<Case> cases = {
      {"no shell, template", {"-n", script, "a", ":::", "x"}, "from-script " + script + " a x\n"},
      {"no shell, placeholder",
       {"-n", script + " {}.txt", ":::", "x"},
       "from-script " + script + " x.txt\n"},
      {"no shell, ungrouped", {"-n", "-u", script, ":::", "x"}, "from-script " + script + " x\n"},
      {"no shell, input run as the command",
       {"-n", ":::", script + " y"},
       "from-script " + script + " y\n"},
      {"no shell, found in PATH",
       {"-n", "script", ":::", "x"},
       "from-script " + script + " x\n",
       true},
      {"shell, template", {script + " {}", ":::", "x"}, "from-script " + script + " x\n"},
      {"no shell, empty file", {"-n", empty, ":::", "x"}, ""},
      {"no shell, empty file, ungrouped", {"-n", "-u", empty, ":::", "x"}, ""},
      {"no shell, empty file as the command", {"-n", ":::", empty}, ""},
      {"shell, empty file", {empty + " {}", ":::", "x"}, ""},
  };
  for (const Case& c : cases) {
    Fanrun f;
    auto r = f.run(c.args, c.in_path ? std::optional(dir.str() + ":" + system_path) : std::nullopt);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

TEST(ChildStart, TheShellRunsTheFirstExecutableFileInPath) {
  TempDir dirs;
  for (const char* name : {"plain", "directory", "script", "later"}) {
    std::filesystem::create_directory(dirs.path() / name);
  }
  // Skipped by the search as execvp skips them: a file without execute permission and a
  // directory of the same name; the copy in a later directory never runs.
  write_file(dirs.path() / "plain/tool", "echo plain\n");
  std::filesystem::create_directory(dirs.path() / "directory/tool");
  make_executable(dirs.path() / "script/tool", "echo from \"$0\" \"$@\"\n");
  make_executable(dirs.path() / "later/tool", "echo later\n");
  std::string path;
  for (const char* name : {"plain", "directory", "script", "later"}) {
    path += (dirs.path() / name).string() + ":";
  }
  path += std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (bool grouped : {true, false}) {
    Fanrun f;
    std::vector<std::string> args = {"-n", "tool", ":::", "x"};
    if (!grouped) args.insert(args.begin(), "-u");
    auto r = f.run(args, path);
    EXPECT_EQ(r.out, "from " + (dirs.path() / "script/tool").string() + " x\n") << grouped;
    EXPECT_EQ(r.err, "") << grouped;
    EXPECT_EQ(r.status, 0) << grouped;
  }
}

TEST(ChildStart, CommandsThatLookLikeShellOptionsAreCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // the text the shell gets
    bool grouped = true;
  };
  const std::vector<Case> cases = {
      {{":::", "-e echo hi"}, "-e echo hi"},
      {{":::", "+x echo hi"}, "+x echo hi"},
      {{":::", "-"}, "-"},
      {{":::", "--"}, "--"},
      {{"{} echo hi", ":::", "-e"}, "-e echo hi"},
      {{"-u", ":::", "-e echo hi"}, "-e echo hi", false},
  };
  for (const Case& c : cases) {
    // What the shell itself prints for a command of that name.
    const std::string own = run_command({"sh", "-c", "--", c.command}).err;
    const std::string word = c.command.substr(0, c.command.find(' '));
    EXPECT_NE(own.find(word + ": not found"), std::string::npos) << own;
    Fanrun f;
    auto r = f.run(c.args);
    EXPECT_EQ(r.out, "") << c.command;
    if (c.grouped) {
      EXPECT_EQ(r.err, own + errors_report("0: " + c.args.back() + ": " + own)) << c.command;
      EXPECT_EQ(r.status, 1) << c.command;
    } else {
      EXPECT_EQ(r.err, own) << c.command;
      EXPECT_EQ(r.status, 0) << c.command;
    }
  }
}

// The program's thread count, as a job of the program sees it.
const std::string count_threads = "$(ls /proc/$PPID/task | wc -l)";

TEST(ChildStart, SlotsBeyondTheInputsStartNoThreads) {
  // One slot and one input: the main thread, one worker, and whatever the runtime adds.
  Fanrun base;
  auto baseline = base.run({"-j1", "echo " + count_threads, ":::", "a"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  const int one_worker = std::stoi(baseline.out);
  ASSERT_GE(one_worker, 2) << baseline.out;

  for (const std::string slots : {"100000", "18446744073709551615"}) {
    Fanrun f;
    // Each job counts the program's threads while it runs: one worker more than the baseline
    // at most, however many slots there are.
    auto r = f.run({"-v", "-j", slots, "sleep 0.2; echo {%} " + count_threads, ":::", "a", "b"});
    EXPECT_EQ(r.err, "") << slots;
    EXPECT_EQ(r.status, 0) << slots;
    EXPECT_EQ(f.processed(), "a\nb\n") << slots;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "fanrun: processing 2 inputs on " + slots + " threads");
    int jobs = 0;
    for (const std::string& line : lines) {
      if (line.starts_with("fanrun:")) continue;
      ++jobs;
      std::istringstream fields(line);
      int slot = 0, threads = 0;
      fields >> slot >> threads;
      EXPECT_TRUE(slot == 1 || slot == 2) << line;
      EXPECT_GE(threads, one_worker - 1) << line;
      EXPECT_LE(threads, one_worker + 1) << line;
    }
    EXPECT_EQ(jobs, 2);
  }
}

}  // namespace
}  // namespace fanrun::test
