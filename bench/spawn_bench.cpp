// Starts many `true` children from one thread per CPU, through the program's own start, capture
// and wait, and through a minimal posix_spawnp loop, and prints how the two compare.
// Usage: spawn_bench [--quick]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "execution/command.hpp"
#include "execution/pipe.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The program's path: grouped, no shell, both streams captured.
bool run_through_fanrun() {
  auto [sender, receiver] = fanrun::JobChannel::make();
  auto child = fanrun::command::get_command_output("true", false, false);
  if (!child) {
    std::fprintf(stderr, "start failed: %s\n", fanrun::error_text(child.error()).c_str());
    return false;
  }
  fanrun::pipe::output(*child, 0, "true", sender, false);
  bool waited = fanrun::command::wait_for(*child).has_value();
  receiver.drain();
  return waited;
}

// The least a runner can do for the same observable work: two pipes, spawn, read both to end of
// file, reap.
bool run_minimal() {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char name[] = "true";
  char* argv[] = {name, nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (pollfd& fd : fds) {
        if (fd.fd < 0 || fd.revents == 0) continue;
        if (read(fd.fd, buffer, sizeof buffer) <= 0) {
          fd.fd = -1;
          --open;
        }
      }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);
  close(err[0]);
  return rc == 0;
}

// Seconds for `total` children shared out among `threads` threads.
double timed(bool (*one)(), unsigned total, unsigned threads) {
  std::atomic<unsigned> next{0};
  std::atomic<bool> failed{false};
  auto begin = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        if (!one()) failed = true;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) {
    std::fprintf(stderr, "a child failed to start\n");
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  unsigned total = quick ? 300 : 5000;
  int runs = quick ? 1 : 7;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned threads = cpus > 0 ? static_cast<unsigned>(cpus) : 1;

  std::vector<double> ours, minimal;
  for (int run = 0; run < runs; ++run) {
    // Alternating, and swapping which goes first, keeps a drift of the machine from favouring
    // one side.
    if (run % 2 == 0) {
      ours.push_back(timed(run_through_fanrun, total, threads));
      minimal.push_back(timed(run_minimal, total, threads));
    } else {
      minimal.push_back(timed(run_minimal, total, threads));
      ours.push_back(timed(run_through_fanrun, total, threads));
    }
  }
  double a = median(ours), b = median(minimal);
  std::printf("%u children, %u threads, %d runs each\n", total, threads, runs);
  std::printf("command + pipe::output + wait: median %.3f s\n", a);
  std::printf("minimal posix_spawnp loop:     median %.3f s\n", b);
  std::printf("ratio: %.3f\n", a / b);
  return 0;
}
