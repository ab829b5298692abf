// A worker whose capture runs out of memory: the failure reaches the worker's caller at once,
// without waiting for the child, which the exit that follows kills: a child that outlives the
// broken pipe must not hold that exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "execution/worker.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

// What the forked child reports through its exit status.
enum Outcome : int {
  at_once = 0,      // bad_alloc reached the caller while the child still ran
  no_failure = 10,  // the worker returned although its child wrote one endless line
  waited = 11,      // the worker waited for the child's end first
  set_up = 12,      // the test could not prepare its run
};

// The address space in use now, in bytes.
std::size_t address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In the forked child: one job whose child writes a line without end, under an address-space
// limit that the line's buffer soon reaches.
[[noreturn]] void run_worker_out_of_memory(const std::string& unprocessed) {
  ::alarm(60);  // a hang ends the child instead of the test
  // A group of its own, so that the job can be ended without touching the test's processes.
  if (::setpgid(0, 0) != 0) std::_Exit(set_up);
  auto iterator =
      InputIterator::create(Fd(::open(unprocessed.c_str(), O_RDONLY | O_CLOEXEC)), unprocessed, 1);
  if (!iterator) std::_Exit(set_up);
  auto [sender, receiver] = JobChannel::make(std::size_t{1} << 30);
  WorkerContext context{
      .slot = 0,
      .ninputs = 1,
      .grouped = true,
      .inputs_are_commands = true,
      .uses_shell = true,
      .quiet = false,
      .verbose = false,
      .tokens = {},
      .iterator = std::make_shared<SharedIterator>(std::move(*iterator)),
      .sender = sender,
  };
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = address_space() + (std::size_t{256} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(set_up);
  try {
    commands_worker(std::move(context));
  } catch (const std::bad_alloc&) {
    int status = 0;
    const bool running = ::waitpid(-1, &status, WNOHANG) == 0;
    ::signal(SIGTERM, SIG_IGN);
    ::kill(0, SIGTERM);
    while (::waitpid(-1, &status, 0) > 0) {
    }
    std::_Exit(running ? at_once : waited);
  }
  std::_Exit(no_failure);
}

TEST(WorkerFault, AnAllocationFailureInTheCaptureReachesTheCallerWithoutWaitingForTheChild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit allows";
#endif
  TempDir dir;
  const std::string unprocessed = (dir.path() / "unprocessed").string();
  // The child ignores the broken pipe and goes on once its pipes are closed.
  write_file(unprocessed, "trap '' PIPE; cat /dev/zero; exec sleep 60\n");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_worker_out_of_memory(unprocessed);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the worker never ended";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), at_once);
}

}  // namespace
}  // namespace fanrun::test
