#include "execution/execute.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "home_env.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

std::expected<InputIterator, FileErr> iterator_over(const std::string& path, std::uint64_t total) {
  return InputIterator::create(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, total);
}

// A temporary HOME with "unprocessed" written by the test, and a file standing in for
// standard error.
class AttemptNext : public ::testing::Test {
 protected:
  TempDir home_dir;
  HomeEnv home{home_dir.str()};
  fs::path unprocessed = home_dir.data_dir() / "unprocessed";
  fs::path err_path = home_dir.path() / "stderr";
  Fd err_fd;

  void SetUp() override {
    fs::create_directories(home_dir.data_dir());
    err_fd = Fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(err_fd);
  }

  std::shared_ptr<SharedIterator> shared_over(const std::string& content, std::uint64_t total) {
    write_file(unprocessed, content);
    auto it = iterator_over(unprocessed, total);
    if (!it) throw std::runtime_error("InputIterator::create failed");
    return std::make_shared<SharedIterator>(std::move(*it));
  }
};

TEST_F(AttemptNext, EightThreadsGetEveryInputExactlyOnceInOrder) {
  constexpr std::size_t total = 100000;
  std::string content;
  for (std::size_t i = 0; i < total; ++i) content.append("input-" + std::to_string(i) + "\n");
  auto shared = shared_over(content, total);
  Stream err(err_fd.get(), false);

  constexpr std::size_t threads = 8;
  std::vector<std::vector<NextInput>> taken(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, handle = shared] {
      while (auto next = execute::attempt_next(*handle, err)) taken[t].push_back(std::move(*next));
      // Once drained, every further call gives nothing as well.
      if (execute::attempt_next(*handle, err)) taken[t].push_back({"extra", total});
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::vector<int> seen(total, 0);
  for (const auto& mine : taken) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      ASSERT_LT(mine[i].job_id, total);
      if (i > 0) {
        ASSERT_LT(mine[i - 1].job_id, mine[i].job_id);
      }
      ASSERT_EQ(mine[i].input, "input-" + std::to_string(mine[i].job_id));
      ++seen[mine[i].job_id];
    }
  }
  for (std::size_t id = 0; id < total; ++id) ASSERT_EQ(seen[id], 1) << "job " << id;
  EXPECT_EQ(read_file(err_path), "");
}

TEST_F(AttemptNext, NoInputsGiveNothingAndPrintNothing) {
  auto shared = shared_over("", 0);
  Stream err(err_fd.get(), false);
  for (int call = 0; call < 3; ++call) EXPECT_FALSE(execute::attempt_next(*shared, err));
  EXPECT_EQ(read_file(err_path), "");
}

// Reads everything from `fd` until its writer closes or the deadline passes.
std::string read_until_closed(int fd, int timeout_ms) {
  std::string out;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// In a child of its own session, "unprocessed" is a link to a terminal. Reading a terminal from
// a background process group that ignores SIGTTIN fails with EIO, which gives a read failure
// in the middle of a run; bringing the group back to the foreground lets the retry succeed.
// Returns what the child saw, one word per call.
std::string read_failure_in_own_session(const std::string& unprocessed, int err_fd) {
  if (::setsid() < 0) return "setsid failed";
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    return "skip: no terminals";
  }
  // Without O_NOCTTY the terminal becomes this session's controlling terminal.
  Fd slave(::open(name, O_RDWR | O_CLOEXEC));
  termios mode{};
  if (!slave || ::tcgetattr(slave.get(), &mode) != 0) return "skip: no terminals";
  // Raw, and a read with nothing waiting returns at once, as at the end of a file.
  ::cfmakeraw(&mode);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) return "tcsetattr failed";
  if (::symlink(name, unprocessed.c_str()) != 0) return "symlink failed";
  std::signal(SIGTTIN, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);  // closing the master at the end hangs the terminal up

  // The third input is still partial when the read fails: it must come out once, whole.
  if (::write(master.get(), "a\nb\nc", 5) != 5) return "write failed";
  auto it = iterator_over(unprocessed, 3);
  if (!it) return "create failed";
  SharedIterator shared(std::move(*it));
  Stream err(err_fd, false);
  std::string out;
  auto step = [&] {
    std::optional<NextInput> next = execute::attempt_next(shared, err);
    out += next ? next->input + "#" + std::to_string(next->job_id) + " " : std::string("none ");
  };
  step();
  step();

  // Another process group of the session takes the terminal's foreground.
  pid_t other = ::fork();
  if (other < 0) return "fork failed";
  if (other == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(other, other);
  if (::tcsetpgrp(slave.get(), other) != 0) out += "tcsetpgrp failed ";
  step();  // fails: the carried "c" must stay
  step();  // fails again and reports again
  if (::tcsetpgrp(slave.get(), ::getpgrp()) != 0) out += "tcsetpgrp back failed ";
  if (::write(master.get(), "\n", 1) != 1) out += "write failed ";
  step();
  step();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  return out;
}

TEST_F(AttemptNext, AFailedReadIsReportedAndTheDueInputStaysDue) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::string link = unprocessed.string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string seen = read_failure_in_own_session(link, err_fd.get());
    ssize_t ignored = ::write(report[1], seen.data(), seen.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string seen = read_until_closed(report[0], 20000);
  ::close(report[0]);
  if (seen.ends_with("<timeout>")) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status << ", it saw: " << seen;
  if (seen.starts_with("skip")) GTEST_SKIP() << seen;

  EXPECT_EQ(seen, "a#0 b#1 none none c#2 none ");
  std::string line =
      "fanrun: input file read error: \"" + link + "\": Input/output error (os error 5)\n";
  EXPECT_EQ(read_file(err_path), line + line);
}

}  // namespace
}  // namespace fanrun::test
