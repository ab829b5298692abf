// Standard output that cannot take what the run writes: a reader that goes away stops the run
// as a broken pipe stops any command, and output that cannot be written fails it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

// The shell sees the program as "$0" and prints its status on standard error.
RunResult run_script(const TempDir& home, const std::string& script) {
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 60;
  RunResult r = run_command({"sh", "-c", script, fanrun_binary()}, options);
  EXPECT_FALSE(r.timed_out);
  return r;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(OutputFaults, AReaderThatGoesAwayStopsTheRunAndEndsItByTheBrokenPipe) {
  // Without the stop every job would run and the status would be 0.
  for (const char* job : {"seq 200000", "yes"}) {
    SCOPED_TRACE(job);
    TempDir home;
    RunResult r =
        run_script(home, std::string("{ \"$0\" -j2 '") + job +
                             "; : {}' ::: $(seq 60); echo \"status $?\" >&2; } | head -1");
    EXPECT_EQ(r.out, std::string(job) == "yes" ? "y\n" : "1\n");
    EXPECT_EQ(r.err, "status 141\n");
    // The jobs that had started are recorded, in order; no new one started after the stop.
    std::string processed = read_file(home.data_dir() / "processed");
    std::size_t started = line_count(processed);
    EXPECT_EQ(processed, numbered_lines(1, static_cast<int>(started)));
    EXPECT_GE(started, 1u);
    EXPECT_LE(started, 8u) << processed;
  }
}

TEST(OutputFaults, AReaderThatGoesAwayStopsAnUngroupedRun) {
  // The children write to the pipe themselves; fanrun learns of the reader's end from the pipe.
  // With five descriptors the notice that the captures wait on cannot be made, which must not
  // keep the run from stopping when a verbose line meets the broken pipe.
  struct Case {
    const char* name;
    std::string script;
    std::string out;
  };
  TempDir jobs;
  const std::string job = "'touch " + jobs.str() + "/{}; sleep 0.05; ";
  std::string inputs = " :::";
  // By appends: GCC 12 at -O3 warns falsely on a literal joined to a temporary string.
  for (int i = 1; i <= 60; ++i) inputs.append(" ").append(std::to_string(i));
  std::vector<Case> cases = {
      {"a job's line", "\"$0\" -u -j1 " + job + "echo {}'", "1\n"},
  };
  // A sanitizer's runtime needs more descriptors than that to report, and fails the run itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  cases.push_back(
      // The limit only for fanrun, which starts with the standard streams alone: the shell's
      // redirections need descriptors above 10.
      Case{"a verbose line, five descriptors",
           "sh -c 'exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n 5 && exec \"$0\" \"$@\"' "
           "\"$0\" -u -v -j1 " +
               job + ": {}'",
           "fanrun: processing 60 inputs on 1 threads\n"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    for (const auto& entry : std::filesystem::directory_iterator(jobs.path())) {
      std::filesystem::remove(entry.path());
    }
    RunOptions options;
    options.home = home.str();
    options.timeout_seconds = 60;
    RunResult r =
        run_command({"sh", "-c", "{ " + c.script + inputs + "; echo \"status $?\" >&2; } | head -1",
                     fanrun_binary()},
                    options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "status 141\n");
    std::size_t started = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(jobs.path())) {
      ++started;
    }
    // Without the stop all 60 would have run.
    EXPECT_LE(started, 8u);
  }
}

TEST(OutputFaults, OutputThatCannotBeWrittenIsReportedOnceAndFailsTheRun) {
  struct Case {
    const char* name;
    std::string script;
    std::string err;
    std::string processed;
  };
  const std::string enospc = "fanrun: I/O error: No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {"captured lines", "\"$0\" echo ::: a b >/dev/full", enospc, "a\nb\n"},
      {"many lines, one report", "\"$0\" -j3 echo ::: $(seq 300) >/dev/full", enospc,
       numbered_lines(1, 300)},
      {"verbose lines", "\"$0\" -v -j1 true ::: a >/dev/full", enospc, "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    RunResult r = run_script(home, c.script + "; echo \" status $?\" >&2");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + " status 1\n");
    EXPECT_EQ(read_file(home.data_dir() / "processed"), c.processed);
  }
}

}  // namespace
}  // namespace fanrun::test
