#pragma once
// A real child that runs while the test goes on: its standard streams go to files, so nothing
// has to drain them, and the test can signal it, feed it and wait for it under a deadline.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace fanrun::test {

struct Background {
  pid_t pid = -1;
};

// Starts `argv` with HOME set to `home`, standard input from `stdin_fd` (the null device when
// -1) and standard output and error into the two files. The child starts with an empty signal
// mask and the interrupt, termination, hang-up and broken-pipe signals at their defaults,
// whatever the test process inherited.
inline Background start_background(const std::vector<std::string>& argv, const std::string& home,
                                   int stdin_fd, const std::filesystem::path& out,
                                   const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  CStrings envp(child_environment(home));
  CStrings cargv(argv);

  Background child;
  int rc = posix_spawnp(&child.pid, cargv.data()[0], &actions, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << std::strerror(rc);
    child.pid = -1;
  }
  return child;
}

// Polls `done` every millisecond until it holds or `seconds` have passed.
template <class Done>
bool eventually(Done&& done, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The child's wait status; a child still running after `seconds` is killed and gives nothing.
inline std::optional<int> wait_background(Background& child, double seconds = 30) {
  if (child.pid < 0) return std::nullopt;
  int status = 0;
  bool reaped =
      eventually([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, seconds);
  if (!reaped) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    return std::nullopt;
  }
  child.pid = -1;
  return status;
}

inline std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace fanrun::test
