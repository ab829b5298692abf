// Interrupt, termination and hang-up signals sent to a running fanrun: started jobs finish and
// are recorded, no new job starts, no child outlives it, and it ends by the signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> inputs(int count) {
  std::vector<std::string> list;
  for (int i = 1; i <= count; ++i) list.push_back(std::to_string(i));
  return list;
}

struct Stopped {
  std::optional<int> status;
  std::vector<std::string> started;  // the inputs whose jobs got as far as their ".pid" file
  std::vector<pid_t> pids;
};

class Signals : public ::testing::Test {
 protected:
  // Starts fanrun on 40 inputs with 4 slots, waits until the first four jobs are running and
  // then sends `first`, and `second` too (when not 0) once every job has seen `first`.
  Stopped stop_run(std::vector<std::string> options, const std::string& job, int first,
                   int second = 0) {
    std::vector<std::string> argv{fanrun_binary(), "-j4"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(job);
    argv.push_back(":::");
    for (const std::string& input : inputs(40)) argv.push_back(input);
    Background run = start_background(argv, home_.str(), -1, out_path_, err_path_);
    Stopped stopped;
    bool running = eventually([&] { return marks(jobs_.path(), ".pid").size() >= 4; });
    if (running) {
      ::kill(run.pid, first);
      if (second != 0) {
        // Signals of one kind do not queue: the second is sent only once the first was handled.
        bool seen = eventually([&] { return marks(jobs_.path(), ".seen").size() >= 4; });
        EXPECT_TRUE(seen) << "the first signal never reached the jobs";
        ::kill(run.pid, second);
      }
    }
    stopped.status = wait_background(run);
    EXPECT_TRUE(running) << "the jobs never started";
    stopped.started = marks(jobs_.path(), ".pid");
    stopped.pids = job_pids(jobs_.path());
    // Every child is gone, reaped or at least dead, once fanrun has ended.
    for (pid_t pid : stopped.pids) {
      EXPECT_TRUE(eventually([&] { return has_ended(pid); }, 5)) << "child " << pid;
    }
    return stopped;
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  std::string record(const std::string& name) const { return read_file(home_.data_dir() / name); }
  // A job that prints, leaves its pid, and then waits to be ended.
  std::string waiting_job() const {
    return "echo out {}; echo err {} >&2; echo $$ > '" + jobs_.str() + "/{}.pid'; exec sleep 60";
  }

  TempDir home_;
  TempDir jobs_;
  TempDir files_;
  fs::path out_path_ = files_.path() / "out";
  fs::path err_path_ = files_.path() / "err";
};

TEST_F(Signals, AStoppedGroupedRunRecordsItsStartedJobsAndEndsByTheSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    for (const auto& entry : fs::directory_iterator(jobs_.path())) fs::remove(entry.path());
    Stopped stopped = stop_run({}, waiting_job(), signal);
    EXPECT_TRUE(ended_by(stopped.status, signal)) << stopped.status.value_or(-1);
    // The four running jobs were the first four, and no other job started after the signal.
    EXPECT_EQ(stopped.started, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(out(), numbered_lines(1, 4, "out "));
    EXPECT_EQ(err(), numbered_lines(1, 4, "err "));
    EXPECT_EQ(record("processed"), numbered_lines(1, 4, ""));
    EXPECT_EQ(record("errors"), "0: 1: err 1\n1: 2: err 2\n2: 3: err 3\n3: 4: err 4\n");
  }
}

TEST_F(Signals, AStoppedUngroupedRunStartsNoNewJobAndEndsByTheSignal) {
  Stopped stopped = stop_run({"-u"}, waiting_job(), SIGTERM);
  EXPECT_TRUE(ended_by(stopped.status, SIGTERM)) << stopped.status.value_or(-1);
  EXPECT_EQ(stopped.started, (std::vector<std::string>{"1", "2", "3", "4"}));
  std::string printed = out();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(printed.find("out " + std::to_string(i) + "\n"), std::string::npos) << printed;
  }
  EXPECT_EQ(printed.size(), numbered_lines(1, 4, "out ").size());
}

TEST_F(Signals, ASecondSignalEndsARunWhoseChildrenIgnoreTheFirst) {
  // The shell notes the signal and goes on; only the second one, which kills it, ends it.
  std::string job = "trap \"echo > '" + jobs_.str() + "/{}.seen'\" TERM; echo $$ > '" +
                    jobs_.str() + "/{}.pid'; while :; do sleep 0.05; done";
  Stopped stopped = stop_run({}, job, SIGTERM, SIGINT);
  EXPECT_TRUE(ended_by(stopped.status, SIGINT)) << stopped.status.value_or(-1);
  EXPECT_EQ(stopped.started, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(Signals, ChildrenStartingAsTheSignalArrivesGetItToo) {
  // Sixteen slots start their children at once and the signal comes with the first of them,
  // while the others are still being started: any child that missed it would keep the run
  // waiting for a minute.
  std::vector<std::string> argv{fanrun_binary(), "-j16", waiting_job(), ":::"};
  for (const std::string& input : inputs(64)) argv.push_back(input);
  Background run = start_background(argv, home_.str(), -1, out_path_, err_path_);
  bool started = eventually([&] { return !marks(jobs_.path(), ".pid").empty(); });
  if (started) ::kill(run.pid, SIGTERM);
  auto status = wait_background(run, 30);
  ASSERT_TRUE(started);
  EXPECT_TRUE(ended_by(status, SIGTERM)) << status.value_or(-1);
  for (pid_t pid : job_pids(jobs_.path())) {
    EXPECT_TRUE(eventually([&] { return has_ended(pid); }, 5)) << "child " << pid;
  }
  // The started jobs are recorded in order, and include every job that ran far enough to leave
  // its pid. (A job handed out just before the stop whose start came after it never starts, so
  // a later job may be recorded without it.)
  std::vector<unsigned long> recorded;
  for (const std::string& line : lines_of(record("processed")))
    recorded.push_back(std::stoul(line));
  EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));
  EXPECT_EQ(std::adjacent_find(recorded.begin(), recorded.end()), recorded.end());
  EXPECT_LT(recorded.size(), 64u);
  for (const std::string& input : marks(jobs_.path(), ".pid")) {
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), std::stoul(input)), recorded.end())
        << input;
  }
}

TEST_F(Signals, ASignalWhileTheInputsAreReadEndsTheProcessAtOnce) {
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  Background run =
      start_background({fanrun_binary(), "echo"}, home_.str(), feed[0], out_path_, err_path_);
  ::close(feed[0]);
  // The data directory is set up once the signals are in hand; parsing then waits on the pipe.
  bool set_up = eventually([&] { return fs::exists(home_.data_dir() / "processed"); });
  ASSERT_EQ(::write(feed[1], "a\nb\n", 4), 4);
  if (set_up) ::kill(run.pid, SIGTERM);
  auto status = wait_background(run, 20);
  ::close(feed[1]);
  ASSERT_TRUE(set_up);
  EXPECT_TRUE(ended_by(status, SIGTERM)) << status.value_or(-1);
  EXPECT_EQ(out(), "");
}

}  // namespace
}  // namespace fanrun::test
