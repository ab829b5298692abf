// Runs that overlap share one data directory: each must still hand out exactly its own inputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(ConcurrentRuns, ARunStartedWhileAnotherReadsItsInputsLeavesThemAlone) {
  TempDir home;
  TempDir files;
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  Background first = start_background({fanrun_binary(), "-j4", "echo A:{}"}, home.str(), feed[0],
                                      files.path() / "out", files.path() / "err");
  ::close(feed[0]);
  ASSERT_GE(first.pid, 0);

  // The first run's inputs have begun to reach its "unprocessed" when the second one starts.
  ASSERT_TRUE(write_all(feed[1], numbered_lines(1, 3000)));
  bool flushed = eventually([&] { return file_size_or_zero(home.data_dir() / "unprocessed") > 0; });
  RunResult second;
  if (flushed) {
    RunOptions options;
    options.home = home.str();
    second = run_fanrun({"echo B:{}", ":::", "b1", "b2", "b3"}, options);
    EXPECT_TRUE(write_all(feed[1], numbered_lines(3001, 4000)));
  }
  ::close(feed[1]);
  auto status = wait_background(first);
  ASSERT_TRUE(flushed) << "the first run never wrote its inputs";

  EXPECT_EQ(second.out, "B:b1\nB:b2\nB:b3\n");
  EXPECT_EQ(second.status, 0);
  ASSERT_TRUE(status.has_value()) << "the first run did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read_file(files.path() / "err"), "");
  std::string out = read_file(files.path() / "out");
  EXPECT_TRUE(out == numbered_lines(1, 4000, "A:")) << out.substr(0, 200);
}

TEST(ConcurrentRuns, ANestedRunLeavesItsParentsInputsAndOutputIntact) {
  TempDir home;
  // More inputs than one block of "unprocessed", so the parent reads its file again after the
  // nested run has emptied the data directory.
  constexpr int count = 1200;
  std::vector<std::string> args{"-j2",
                                "if [ {} = input-1 ]; then '" + fanrun_binary() +
                                    "' -j1 echo inner ::: x y z; fi; echo outer {}",
                                ":::"};
  for (int i = 1; i <= count; ++i) args.push_back("input-" + std::to_string(i));
  RunOptions options;
  options.home = home.str();
  options.timeout_seconds = 120;
  RunResult r = run_fanrun(args, options);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string expected = "inner x\ninner y\ninner z\n" + numbered_lines(1, count, "outer input-");
  EXPECT_TRUE(r.out == expected) << r.out.substr(0, 200);
}

// Every job a run of its own: the nested set-ups replace the records under the parent and
// under each other all the time, and no run may fail by that.
TEST(ConcurrentRuns, ARunWhoseEveryJobIsARunOfItsOwnEndsCleanly) {
  constexpr int count = 300;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer every nested run is slow to start or to end (ThreadSanitizer waits a
  // second at each exit): one round there, the others in the plain build.
  constexpr int rounds = 1;
  constexpr double round_seconds = 100;
#else
  constexpr int rounds = 4;
  constexpr double round_seconds = 25;
#endif
  std::string inputs;
  for (int i = 1; i <= count; ++i) {
    const std::string number = std::to_string(i);
    inputs += std::string(100 - number.size(), '0') + number + "\n";
  }
  // Built by appends: GCC 12 at -O3 warns falsely on a literal joined to a temporary string.
  std::string job = "'";
  job.append(fanrun_binary()).append("' true ::: x; echo {}");
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home;
    RunOptions options;
    options.home = home.str();
    options.stdin_data = inputs;
    options.timeout_seconds = round_seconds;
    RunResult r = run_fanrun({"-j8", job}, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, 300), "");
    EXPECT_TRUE(same_text(r.out, inputs));
  }
}

// A run is judged by its own facts: a failing run started meanwhile leaves its records in the
// shared "errors", which a run without records of its own neither reports nor fails by.
TEST(ConcurrentRuns, ACleanRunBesideAFailingRunReportsNothingAndEndsWithZero) {
  TempDir home;
  TempDir files;
  // The first job waits until the second run has ended; its marks lie outside the data
  // directory, which every set-up empties.
  const std::string job =
      "if [ {} = 1 ]; then : > \"$HOME/started\"; n=0; "
      "while [ ! -e \"$HOME/other-ended\" ] && [ $n -lt 2000 ]; do n=$((n + 1)); sleep 0.01; "
      "done; fi; echo A{}";
  Background clean = start_background({fanrun_binary(), "-j1", job, ":::", "1", "2"}, home.str(),
                                      -1, files.path() / "out", files.path() / "err");
  ASSERT_GE(clean.pid, 0);
  bool started = eventually([&] { return std::filesystem::exists(home.path() / "started"); });
  RunResult failing;
  if (started) {
    RunOptions options;
    options.home = home.str();
    failing = run_fanrun({"echo B{} >&2", ":::", "x", "y"}, options);
  }
  write_file(home.path() / "other-ended", "");
  auto status = wait_background(clean);
  ASSERT_TRUE(started) << "the first run's job never started";

  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, "Bx\nBy\n" + errors_report("0: x: Bx\n1: y: By\n"));
  EXPECT_EQ(failing.status, 1);
  ASSERT_TRUE(status.has_value()) << "the clean run did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read_file(files.path() / "out"), "A1\nA2\n");
  EXPECT_EQ(read_file(files.path() / "err"), "");
}

// Runs started together by one shell on one HOME: their set-ups, their "unprocessed" files and
// their record appends interleave in every way, which two runs rarely show. Each must print
// exactly its own inputs, report nothing and end with status 0.
TEST(ConcurrentRuns, ManyRunsStartedTogetherEachRunExactlyTheirOwnInputsAndEndCleanly) {
  struct Case {
    const char* name;
    int runs;
    int inputs;
    std::string tail;  // after each input's number
  };
  const Case cases[] = {
      // Each "unprocessed" spans four blocks, as thousands of short inputs would, so a run
      // writes and reads its file again while the others start, and the jobs, which cost the
      // time, stay few.
      {"inputs read back while others start", 32, 400,
       "-of-a-run-started-together-with-thirty-one-more"},
      // "processed" is appended every eight jobs, while the later runs replace it in their
      // set-ups: none of that may fail a run.
      {"records appended while others set up", 64, 100, "-" + std::string(1000, 'r')},
  };
  constexpr int rounds = 3;
  // $1: where each run's output, standard error and status go; $2 runs of $3 inputs each.
  const std::string script = R"(out=$1; i=1
while [ $i -le $2 ]; do
  "$0" -j2 echo ::: $(seq -f "run$i-input-%g$4" $3) >"$out/$i.out" 2>"$out/$i.err" &
  echo $! >>"$out/pids"; eval "pid$i=$!"; i=$((i + 1))
done
i=1
while [ $i -le $2 ]; do eval "wait \$pid$i"; echo $? >"$out/$i.status"; i=$((i + 1)); done)";
  for (const Case& c : cases) {
    for (int round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TempDir home;
      TempDir out;
      RunOptions options;
      options.home = home.str();
      options.timeout_seconds = 18;  // every round within the test's own limit
      RunResult r = run_command({"sh", "-c", script, fanrun_binary(), out.str(),
                                 std::to_string(c.runs), std::to_string(c.inputs), c.tail},
                                options);
      if (r.timed_out) {
        // The runs went on without their shell: end them before their directory goes.
        for (const std::string& pid : lines_of(read_file(out.path() / "pids"))) {
          ::kill(std::stoi(pid), SIGKILL);
        }
      }
      ASSERT_FALSE(r.timed_out);
      ASSERT_EQ(r.status, 0) << r.err;
      int wrong = 0;
      for (int run = 1; run <= c.runs; ++run) {
        std::string expected;
        for (int i = 1; i <= c.inputs; ++i) {
          expected += "run" + std::to_string(run) + "-input-" + std::to_string(i) + c.tail + "\n";
        }
        const std::filesystem::path base = out.path() / std::to_string(run);
        const std::string got = read_file(base.string() + ".out");
        const std::string err = read_file(base.string() + ".err");
        const std::string status = read_file(base.string() + ".status");
        if (got == expected && err.empty() && status == "0\n") continue;
        ++wrong;
        ADD_FAILURE() << "run " << run << ": status " << status << "standard error \""
                      << err.substr(0, 300) << "\"\nstandard output " << same_text(got, expected);
      }
      EXPECT_EQ(wrong, 0) << "runs of " << c.runs << " that did not end cleanly";
    }
  }
}

}  // namespace
}  // namespace fanrun::test
