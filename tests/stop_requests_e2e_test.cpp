// Stop requests as they really arrive: the same signal twice (from one sender, or to the run
// and then to its whole group), a nested run that gets the group's signal and its parent's, a
// terminal's interrupt, and exits that cannot wait for the jobs. One request stays one, and no
// child outlives the run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return std::string("signal ") + strsignal(WTERMSIG(*status));
  return "status " + std::to_string(WEXITSTATUS(*status));
}

std::vector<std::string> with_inputs(std::vector<std::string> argv, int count) {
  argv.push_back(":::");
  for (int i = 1; i <= count; ++i) argv.push_back(std::to_string(i));
  return argv;
}

void pause_for(std::chrono::microseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

// Every pid a job recorded belongs to a process that has ended; a survivor is killed after the
// check so that it does not outlive the test.
void expect_no_survivor(const fs::path& jobs) {
  for (pid_t pid : job_pids(jobs)) {
    bool ended = eventually([&] { return has_ended(pid); }, 2);
    EXPECT_TRUE(ended) << "child " << pid << " outlived the run";
    if (!ended) ::kill(pid, SIGKILL);
  }
}

struct Files {
  TempDir home;
  TempDir jobs;
  TempDir streams;
  fs::path out = streams.path() / "out";
  fs::path err = streams.path() / "err";
  std::string record(const std::string& name) const { return read_file(home.data_dir() / name); }
  // Prints, leaves its pid and waits to be ended.
  std::string waiting_job() const {
    return "echo start {}; echo $$ > " + jobs.str() + "/{}.pid; exec sleep 60";
  }
};

TEST(StopRequests, TheSameSignalTwiceInQuickSuccessionIsOneRequest) {
  struct Case {
    const char* name;
    bool second_to_group;  // as `timeout` does: the command, then its whole process group
    std::chrono::microseconds delay;
  };
  const std::vector<Case> cases = {
      {"to the run twice at once", false, std::chrono::microseconds(0)},
      {"to the run twice, a millisecond apart", false, std::chrono::microseconds(1000)},
      {"to the run, then to its group", true, std::chrono::microseconds(0)},
      {"to the run, then to its group 100 ms later", true, std::chrono::microseconds(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    Background run = start_background(with_inputs({fanrun_binary(), "-j4", files.waiting_job()}, 4),
                                      files.home.str(), -1, files.out, files.err,
                                      {.own_group = true, .terminal = {}});
    bool running = eventually([&] { return marks(files.jobs.path(), ".pid").size() >= 4; });
    if (running) {
      ::kill(run.pid, SIGTERM);
      pause_for(c.delay);
      ::kill(c.second_to_group ? -run.pid : run.pid, SIGTERM);
    }
    auto status = wait_background(run);
    ASSERT_TRUE(running) << "the jobs never started";
    EXPECT_TRUE(ended_by(status, SIGTERM)) << describe(status);
    // Every job had started: each is printed and recorded. (Whether a signal to the group can
    // still let a next job start is not asked here: it ends the children as it reaches fanrun.)
    EXPECT_EQ(read_file(files.out), numbered_lines(1, 4, "start "));
    EXPECT_EQ(read_file(files.err), "");
    EXPECT_EQ(files.record("processed"), numbered_lines(1, 4, ""));
    expect_no_survivor(files.jobs.path());
  }
}

TEST(StopRequests, ANestedRunInterruptedWithItsGroupStopsOnce) {
  // The inner run gets the interrupt sent to the whole group and the one its parent passes on:
  // taken as two requests it would end at once and lose its records. Sent to the group alone,
  // the two may reach it together; sent to the parent first and to the group a moment later,
  // they surely come one after the other.
  for (bool parent_first : {false, true}) {
    SCOPED_TRACE(parent_first ? "the parent, then the group" : "the group");
    Files files;
    TempDir inner_home;
    const fs::path script = files.jobs.path() / "inner.sh";
    write_file(script, "exec env HOME=" + inner_home.str() + " " + fanrun_binary() + " -j2 '" +
                           files.waiting_job() + "' ::: 1 2\n");
    Background run = start_background({fanrun_binary(), "-j1", "sh " + script.string(), ":::", "x"},
                                      files.home.str(), -1, files.out, files.err,
                                      {.own_group = true, .terminal = {}});
    bool running = eventually([&] { return marks(files.jobs.path(), ".pid").size() >= 2; });
    if (running) {
      if (parent_first) {
        ::kill(run.pid, SIGINT);
        pause_for(std::chrono::milliseconds(2));
      }
      ::kill(-run.pid, SIGINT);
    }
    auto status = wait_background(run);
    ASSERT_TRUE(running) << "the inner jobs never started";
    EXPECT_TRUE(ended_by(status, SIGINT)) << describe(status);
    EXPECT_EQ(read_file(files.out), numbered_lines(1, 2, "start "));
    EXPECT_EQ(read_file(files.err), "");
    EXPECT_EQ(read_file(inner_home.data_dir() / "processed"), numbered_lines(1, 2, ""));
    EXPECT_EQ(files.record("processed"), "x\n");
    expect_no_survivor(files.jobs.path());
  }
}

TEST(StopRequests, ASecondSignalDuringABurstOfStartsLeavesNoChild) {
  // Sixty-four slots start their first children at once; the second signal, which ends the run
  // at once, comes while many of those starts are still under way.
  for (int delay_ms : {0, 1, 2, 5, 10}) {
    SCOPED_TRACE("second signal after " + std::to_string(delay_ms) + " ms");
    Files files;
    Background run = start_background(
        with_inputs(
            {fanrun_binary(), "-j64", "echo $$ > " + files.jobs.str() + "/{}.pid; exec sleep 60"},
            200),
        files.home.str(), -1, files.out, files.err);
    bool started = eventually([&] { return !marks(files.jobs.path(), ".pid").empty(); });
    if (started) {
      ::kill(run.pid, SIGTERM);
      pause_for(std::chrono::milliseconds(delay_ms));
      ::kill(run.pid, SIGHUP);
    }
    auto status = wait_background(run);
    ASSERT_TRUE(started) << "no job started";
    // The run may have ended by the first signal before the second came.
    EXPECT_TRUE(ended_by(status, SIGHUP) || ended_by(status, SIGTERM)) << describe(status);
    // A child that escaped would still write its pid after the run has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_no_survivor(files.jobs.path());
  }
}

TEST(StopRequests, RunningOutOfMemoryLeavesNoChild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit allows";
#endif
  // Three quick jobs complete; the fifth one's output is held back behind the fourth, which
  // sleeps, until memory runs out. The exit kills the sleeper and still records the three.
  Files files;
  const std::string job = "case {} in 4) echo $$ > " + files.jobs.str() +
                          "/4.pid; exec sleep 60;; 5) sleep 0.2; head -c 700000000 /dev/zero | "
                          "tr '\\0' x | fold -w 100;; esac";
  RunOptions options;
  options.home = files.home.str();
  options.timeout_seconds = 60;
  RunResult r = run_command({"sh", "-c", "ulimit -v 400000 && exec \"$0\" -j2 \"$1\" ::: 1 2 3 4 5",
                             fanrun_binary(), job},
                            options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "fanrun: out of memory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(marks(files.jobs.path(), ".pid"), std::vector<std::string>{"4"});
  EXPECT_EQ(files.record("processed"), numbered_lines(1, 3));
  expect_no_survivor(files.jobs.path());
}

// A pseudo-terminal whose slave side becomes a child's controlling terminal.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    if (const char* name = ::ptsname(master_)) slave_ = name;
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  bool ready() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  // What the terminal driver turns into an interrupt for its foreground process group.
  bool type_interrupt() const { return ::write(master_, "\x03", 1) == 1; }
  // The terminal goes away, as a closed window or a dropped connection does: the kernel sends
  // its hang-up to the leader of the session it controls, and to nobody else.
  void hang_up() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// Two counting jobs under a pseudo-terminal that fanrun's session leads: a plain one, in
// fanrun's process group, and one that leads a group of its own, as `timeout` does.
struct TerminalRun {
  Files files;
  Background run;
  bool ready = false;

  TerminalRun(const Terminal& terminal, const std::string& counted) {
    run = start_background(
        {fanrun_binary(), "-j2", "-n",
         std::string(FANRUN_SIGNAL_COUNTER) + " " + files.jobs.str() + "/{} 0.3 " + counted + " {}",
         ":::", "plain", "own-group"},
        files.home.str(), -1, files.out, files.err,
        {.own_group = false, .terminal = terminal.slave()});
    ready = eventually([&] { return marks(files.jobs.path(), ".pid").size() == 2; });
  }

  void expect_each_job_counted_once(int signal) {
    auto status = wait_background(run);
    ASSERT_TRUE(ready) << "the jobs never started";
    EXPECT_TRUE(ended_by(status, signal)) << describe(status);
    for (const char* job : {"plain", "own-group"}) {
      EXPECT_EQ(read_file(files.jobs.path() / job), "1") << job;
    }
    EXPECT_EQ(files.record("processed"), "plain\nown-group\n");
    EXPECT_EQ(read_file(files.err), "");
  }
};

TEST(StopRequests, AnInterruptFromTheTerminalReachesEveryJobOnce) {
  // The terminal reaches the plain job; fanrun passes it on to the job that left its group, and
  // to no other.
  Terminal terminal;
  if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    TerminalRun t(terminal, "INT");
    if (t.ready) {
      EXPECT_TRUE(terminal.type_interrupt());
    }
    t.expect_each_job_counted_once(SIGINT);
  }
}

TEST(StopRequests, TheHangUpOfTheTerminalThatTheRunsSessionLeadsReachesEveryJobOnce) {
  // As the command of a terminal window, or of `ssh -t`: the hang-up reaches fanrun alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Terminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
    TerminalRun t(terminal, "HUP");
    if (t.ready) terminal.hang_up();
    t.expect_each_job_counted_once(SIGHUP);
  }
}

TEST(StopRequests, AnExitThatCannotWaitStillRecordsEveryJobThatCompleted) {
  // The last job ignores the termination signal, so the first one cannot end the run; the
  // second, well after the quarter of a second that makes it a request of its own, ends it at
  // once.
  Files files;
  const int last = 100;
  // It prints once it ignores the signal, so the first one surely finds it ignoring.
  const std::string job = "case {} in " + std::to_string(last) +
                          ") trap '' TERM; echo done {}; exec sleep 60;; *) echo done {};; esac";
  Background run = start_background(with_inputs({fanrun_binary(), "-j2", job}, last),
                                    files.home.str(), -1, files.out, files.err);
  // The last job's line is printed once its turn has come: every job before it has completed.
  const std::string all_lines = numbered_lines(1, last, "done ");
  bool printed = eventually([&] { return read_file(files.out) == all_lines; });
  if (printed) {
    ::kill(run.pid, SIGTERM);
    // Well past the quarter of a second, even when the first is taken late on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(run.pid, SIGTERM);
  }
  auto status = wait_background(run);
  ASSERT_TRUE(printed) << read_file(files.out);
  EXPECT_TRUE(ended_by(status, SIGTERM)) << describe(status);
  EXPECT_EQ(files.record("processed"), numbered_lines(1, last - 1));
  EXPECT_EQ(read_file(files.err), "");
}

TEST(StopRequests, AStopReachesTheJobsButNotTheirOwnChildren) {
  // The job's shell gets the signal and ends; its `sleep` does not, and holds the job's output
  // open, so the run waits for it; the kill-at-once of a second signal leaves it running.
  Files files;
  const fs::path sleeper = files.jobs.path() / "sleep";
  Background run = start_background(
      {fanrun_binary(), "sleep 60 & echo $! > " + sleeper.string() + "; wait; : {}", ":::", "x"},
      files.home.str(), -1, files.out, files.err);
  bool started = eventually([&] { return !read_file(sleeper).empty(); });
  std::optional<int> waited;
  if (started) {
    ::kill(run.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
      waited = status;
      run.pid = -1;
    } else {
      ::kill(run.pid, SIGTERM);
    }
  }
  auto status = waited ? waited : wait_background(run);
  ASSERT_TRUE(started) << "the job never started";
  EXPECT_FALSE(waited) << "the run ended while the job's sleep still held its output";
  EXPECT_TRUE(ended_by(status, SIGTERM)) << describe(status);
  const pid_t sleep_pid = static_cast<pid_t>(std::stol(read_file(sleeper)));
  EXPECT_FALSE(has_ended(sleep_pid)) << "the job's own child was ended";
  ::kill(sleep_pid, SIGKILL);
}

TEST(StopRequests, ASignalToTheWholeGroupEndsAnUngroupedRunByIt) {
  // The signal ends the running job as it reaches fanrun, whose worker may see it pending
  // before the receiving thread takes it: the run must still end by it, not as a success.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Files files;
    Background run = start_background(
        with_inputs({fanrun_binary(), "-u", "-j1",
                     "echo $$ > " + files.jobs.str() + "/{}.pid; sleep 5; : {}"},
                    5),
        files.home.str(), -1, files.out, files.err, {.own_group = true, .terminal = {}});
    bool running = eventually([&] { return !read_file(files.jobs.path() / "1.pid").empty(); });
    if (running) ::kill(-run.pid, SIGTERM);
    auto status = wait_background(run);
    ASSERT_TRUE(running) << "the first job never started";
    EXPECT_TRUE(ended_by(status, SIGTERM)) << describe(status);
    EXPECT_EQ(marks(files.jobs.path(), ".pid"), std::vector<std::string>{"1"});
    EXPECT_EQ(read_file(files.err), "");
  }
}

}  // namespace
}  // namespace fanrun::test
