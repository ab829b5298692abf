// The floor that fanrun is measured against: N children started from P threads with
// posix_spawnp, each waited for, their pipes read to the end when capturing. No ordering,
// no data files: only what the kernel charges for a process start and its pipes.
//
//   spawn_floor -P threads -N jobs [--capture] [--print] [--quiet] -- program args...
// Every argument "{}" is replaced by the job's number (1-based); with --print the complete
// lines of each read go to standard output in one write(2).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Options {
  unsigned threads = 1;
  unsigned long jobs = 0;
  bool capture = false;
  bool print = false;
  bool quiet = false;  // standard output to the null device, only standard error captured
  std::vector<std::string> command;
};

std::atomic<unsigned long> next_job{0};
std::mutex print_mutex;

// The complete lines of one read in one write, the rest kept for the next read: what any
// capture that keeps lines whole has to do at the least.
void print_lines(std::string& pending, const char* data, std::size_t n) {
  pending.append(data, n);
  std::size_t end = pending.rfind('\n');
  if (end == std::string::npos) return;
  {
    std::lock_guard<std::mutex> guard(print_mutex);
    if (write(1, pending.data(), end + 1) < 0) {
      // The reader went away; nothing more to measure.
    }
  }
  pending.erase(0, end + 1);
}

void run_one(const Options& o, unsigned long job) {
  std::vector<std::string> args = o.command;
  std::string number = std::to_string(job);
  for (auto& a : args) {
    if (a == "{}") a = number;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (o.capture) {
    if (o.quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      if (pipe2(out, O_CLOEXEC) != 0) std::abort();
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    if (pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "spawn_floor: %s\n", std::strerror(rc));
    std::exit(1);
  }
  if (o.capture) {
    char buffer[8192];
    std::string out_pending, err_pending;
    int fds[2] = {out[0], err[0]};
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[2];
      nfds_t n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          which[n] = i;
          p[n++] = {fds[i], POLLIN, 0};
        }
      }
      if (poll(p, n, -1) < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (!p[k].revents) continue;
        int i = which[k];
        ssize_t got = read(fds[i], buffer, sizeof buffer);
        if (got > 0) {
          if (o.print) {
            print_lines(i == 0 ? out_pending : err_pending, buffer, static_cast<std::size_t>(got));
          }
        } else if (got == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void worker(const Options& o) {
  while (true) {
    unsigned long job = next_job.fetch_add(1) + 1;
    if (job > o.jobs) return;
    run_one(o, job);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-P" && i + 1 < argc) {
      o.threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "-N" && i + 1 < argc) {
      o.jobs = std::stoul(argv[++i]);
    } else if (a == "--capture") {
      o.capture = true;
    } else if (a == "--print") {
      o.capture = o.print = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      std::fprintf(stderr, "spawn_floor: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty() || o.threads == 0) {
    std::fprintf(stderr, "usage: spawn_floor -P threads -N jobs [--capture] [--print] -- cmd...\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t) threads.emplace_back(worker, std::cref(o));
  for (auto& t : threads) t.join();
  return 0;
}
