#include "base/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fanrun::signals {
namespace {

enum class Phase { Before, Running, After };

// `timeout` signals the command and then its whole group, and a nested run gets the group's
// signal and its parent's: copies of one request come this close together.
constexpr std::chrono::milliseconds same_request{250};

struct State {
  std::mutex mutex;
  Phase phase = Phase::Before;                      // guarded by mutex
  int stop_signal = 0;                              // guarded by mutex
  std::chrono::steady_clock::time_point stop_time;  // guarded by mutex
  std::vector<pid_t> children;                      // guarded by mutex
  int starts_in_flight = 0;                         // guarded by mutex
  bool tearing_down = false;                        // guarded by mutex
  std::condition_variable starts_done;
  std::atomic<int> broken_pipe_read = -1;  // made once, before any worker exists
  int broken_pipe_write = -1;
  bool broken_pipe_seen = false;      // guarded by mutex
  std::atomic<bool> stopped = false;  // set under mutex; read without it by the job loops
  sigset_t received{};                // the signals waited for; set before any other thread exists
};

// Never destroyed: the receiving thread may still use it while the process exits.
State& state() {
  static State* const instance = new State;
  return *instance;
}

void kill_all(const std::vector<pid_t>& children, int signal) {
  for (pid_t pid : children) ::kill(pid, signal);
}

// Kills every registered child, and has every start still in flight kill its own child once it
// returns; returns when no start is in flight. No child is registered after this.
void tear_down(std::unique_lock<std::mutex>& lock) {
  State& s = state();
  s.tearing_down = true;
  kill_all(s.children, SIGKILL);
  s.starts_done.wait(lock, [&] { return s.starts_in_flight == 0; });
}

// No new job from now on; with `pass_on` the running children get the signal too.
void stop(int signal, bool pass_on) {
  State& s = state();
  s.stop_signal = signal;
  s.stop_time = std::chrono::steady_clock::now();
  s.stopped = true;
  if (pass_on) kill_all(s.children, signal);
}

void receive(sigset_t set) {
  State& s = state();
  for (;;) {
    siginfo_t info{};
    int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.phase == Phase::Running) {
      if (s.stop_signal == 0) {
        // The terminal sends Ctrl-C and its hang-up to the whole foreground group, the children
        // included: only a signal sent by a process is passed on.
        stop(signal, info.si_code != SI_KERNEL);
        continue;
      }
      if (signal == s.stop_signal &&
          std::chrono::steady_clock::now() - s.stop_time < same_request) {
        continue;
      }
    }
    // Before or after the run, or a second request: nothing may outlive the process.
    tear_down(lock);
    end_by(signal);
  }
}

}  // namespace

void start() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start (a background job, nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  state().received = set;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  try {
    std::thread(receive, set).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their default effect.
    sigemptyset(&state().received);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

void run_begins() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.phase = Phase::Running;
  // Made here, not at start: by now the standard descriptors are taken.
  int fds[2];
  if (s.broken_pipe_read < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    s.broken_pipe_read = fds[0];
    s.broken_pipe_write = fds[1];
  }
}

int run_ends() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.phase = Phase::After;
  return s.stop_signal;
}

bool stopping() {
  State& s = state();
  if (s.stopped.load()) return true;
  // A signal sent to the whole group ends the children as it reaches this process: a worker
  // whose child it has just ended may ask before the receiving thread has taken it.
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&s.received, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

void stop_for_broken_pipe() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.phase != Phase::Running || s.broken_pipe_write < 0) return;
  if (s.stop_signal == 0) stop(SIGPIPE, false);
  // Never read, so it stays readable for every capture; one byte is enough.
  static const char byte = 0;
  if (s.broken_pipe_seen) return;
  s.broken_pipe_seen = true;
  ssize_t written = ::write(s.broken_pipe_write, &byte, 1);
  (void)written;
}

int broken_pipe_fd() { return state().broken_pipe_read.load(); }

void end_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Sent to this thread alone, where it is blocked until the mask lets it through.
  ::pthread_kill(::pthread_self(), signal);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Not reached for a signal whose default action ends the process.
  std::_Exit(128 + signal);
}

void kill_children_and_exit(int status) {
  std::unique_lock<std::mutex> lock(state().mutex);
  tear_down(lock);
  std::_Exit(status);
}

ChildStart::ChildStart() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // The process is about to end: this thread waits for it instead of starting a child.
  while (s.tearing_down) s.starts_done.wait(lock);
  ++s.starts_in_flight;
}

ChildStart::~ChildStart() {
  if (!open_) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.starts_in_flight == 0) s.starts_done.notify_all();
}

void ChildStart::started(pid_t pid) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  open_ = false;
  if (--s.starts_in_flight == 0) s.starts_done.notify_all();
  if (s.tearing_down) {
    // Started while the process is being torn down: it must not outlive it.
    ::kill(pid, SIGKILL);
    return;
  }
  s.children.push_back(pid);
  // Started after the stopping signal went out: it gets it now. (A broken pipe reaches a child
  // through its capture instead.)
  if (s.stop_signal != 0 && s.stop_signal != SIGPIPE) ::kill(pid, s.stop_signal);
}

void child_ended(pid_t pid) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = std::find(s.children.begin(), s.children.end(), pid);
  if (found == s.children.end()) return;
  *found = s.children.back();
  s.children.pop_back();
}

}  // namespace fanrun::signals
