#pragma once
// A real child that runs while the test goes on: its standard streams go to files, so nothing
// has to drain them, and the test can signal it, feed it and wait for it under a deadline.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct BackgroundOptions {
  bool own_group = false;  // a process group of its own, whose id is the child's pid
  // A terminal device: the child starts a session of its own with it as its controlling
  // terminal and standard input, so the terminal's signals reach its process group.
  std::string terminal;
};

// Starts `argv` with HOME set to `home`, standard input from `stdin_fd` (the null device when
// -1) and standard output and error into the two files. The child starts with an empty signal
// mask and the interrupt, termination, hang-up, broken-pipe and file-size signals at their
// defaults, whatever the test process inherited.
inline Background start_background(const std::vector<std::string>& argv, const std::string& home,
                                   int stdin_fd, const std::filesystem::path& out,
                                   const std::filesystem::path& err,
                                   const BackgroundOptions& extra = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!extra.terminal.empty()) {
    // Opened after the new session starts, so it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, extra.terminal.c_str(), O_RDWR, 0);
    flags |= POSIX_SPAWN_SETSID;
  } else if (stdin_fd >= 0) {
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
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (extra.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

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

// The files a job left in `dir` whose names end in `suffix`, without it, sorted.
inline std::vector<std::string> marks(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name.substr(0, name.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pids that the jobs wrote into their ".pid" files.
inline std::vector<pid_t> job_pids(const std::filesystem::path& dir) {
  std::vector<pid_t> pids;
  for (const std::string& name : marks(dir, ".pid")) {
    std::string text = read_file(dir / (name + ".pid"));
    if (!text.empty()) pids.push_back(static_cast<pid_t>(std::stol(text)));
  }
  return pids;
}

// The wait status of a child that ended by `signal`.
inline bool ended_by(const std::optional<int>& status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Gone, or dead and waiting for whoever inherited it to reap it.
inline bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace fanrun::test
