#include "base/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Which running children a stop signal is sent to.
enum class Reach {
  None,          // a broken pipe: the captures close instead
  All,           // a signal that reached none of them
  OutsideGroup,  // the terminal's: it reached this process's group
};

// `timeout` signals the command and then its whole group, and a nested run gets the group's
// signal and its parent's: copies of one request come this close together.
constexpr std::chrono::milliseconds same_request{250};

struct State {
  std::mutex mutex;
  Phase phase = Phase::Before;  // guarded by mutex
  int stop_signal = 0;          // guarded by mutex
  Reach reach = Reach::None;    // guarded by mutex
  // The stop was taken from the pending set, before the receiving thread learnt who sent it:
  // the children get it once that thread has.
  bool reach_unknown = false;                       // guarded by mutex
  pid_t group = 0;                                  // guarded by mutex; ours at the stop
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
  std::atomic<void (*)()> final_flush = nullptr;
};

// Never destroyed: the receiving thread may still use it while the process exits.
State& state() {
  static State* const instance = new State;
  return *instance;
}

bool reaches(const State& s, pid_t pid) {
  switch (s.reach) {
    case Reach::None:
      return false;
    case Reach::All:
      return true;
    case Reach::OutsideGroup:
      // A registered child is not reaped yet, so the pid still names it, its group too.
      return ::getpgid(pid) != s.group;
  }
  return false;
}

// Sends the stop signal to every registered child that it did not reach.
void pass_on(State& s) {
  for (pid_t pid : s.children) {
    if (reaches(s, pid)) ::kill(pid, s.stop_signal);
  }
}

// Who of the children a received signal already reached.
Reach reach_of(int signal, const siginfo_t& info) {
  if (info.si_code != SI_KERNEL) return Reach::All;
  // The terminal's hang-up goes to its session's leader alone.
  if (signal == SIGHUP && ::getsid(0) == ::getpid()) return Reach::All;
  return Reach::OutsideGroup;
}

// A stop signal pending for the process that the receiving thread has not taken yet, or 0.
int pending_stop_signal(const State& s) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&s.received, signal) == 1 && sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

// No new job from now on.
void stop(State& s, int signal) {
  s.stop_signal = signal;
  s.stop_time = std::chrono::steady_clock::now();
  s.group = ::getpgrp();
  s.stopped = true;
}

// Whether the run has stopped, taking a stop signal that is still pending as the stop: a signal
// sent to the whole group ends the children as it reaches this process, so a worker whose child
// it has just ended may ask before the receiving thread has taken it.
bool stop_taken(State& s) {
  if (s.stop_signal != 0) return true;
  if (s.phase != Phase::Running) return false;
  const int pending = pending_stop_signal(s);
  if (pending == 0) return false;
  stop(s, pending);
  s.reach_unknown = true;
  return true;
}

// Kills every registered child, and has every start still in flight kill its own child once it
// returns; returns when no start is in flight. No child is registered after this. Then writes
// out what the records hold.
void tear_down(std::unique_lock<std::mutex>& lock) {
  State& s = state();
  s.tearing_down = true;
  for (pid_t pid : s.children) ::kill(pid, SIGKILL);
  s.starts_done.wait(lock, [&] { return s.starts_in_flight == 0; });
  if (auto flush = s.final_flush.load()) flush();
}

void receive(sigset_t set) {
  State& s = state();
  for (;;) {
    siginfo_t info{};
    int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.phase == Phase::Running) {
      if (s.stop_signal == 0 || (s.reach_unknown && signal == s.stop_signal)) {
        if (s.stop_signal == 0) stop(s, signal);
        s.stop_time = std::chrono::steady_clock::now();
        s.reach_unknown = false;
        s.reach = reach_of(signal, info);
        pass_on(s);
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

void make_room_for_children(std::size_t count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.children.reserve(count);
}

bool stopping() {
  State& s = state();
  if (s.stopped.load()) return true;
  // Only a pending signal takes the lock, which the check below needs to record it.
  if (pending_stop_signal(s) == 0) return false;
  std::lock_guard<std::mutex> lock(s.mutex);
  (void)stop_taken(s);
  return true;
}

void stop_for_broken_pipe() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.phase != Phase::Running) return;
  if (s.stop_signal == 0) {
    stop(s, SIGPIPE);
    s.reach = Reach::None;
  }
  // Never read, so it stays readable for every capture; one byte is enough.
  static const char byte = 0;
  if (s.broken_pipe_write < 0 || s.broken_pipe_seen) return;
  s.broken_pipe_seen = true;
  ssize_t written = ::write(s.broken_pipe_write, &byte, 1);
  (void)written;
}

int broken_pipe_fd() { return state().broken_pipe_read.load(); }

void watch_standard_output() {
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  try {
    std::thread([] {
      // The write end of a pipe reports POLLERR, whatever was asked, once its reader is gone.
      // Nothing else is asked, so any other answer ends the watch instead of repeating.
      pollfd out{STDOUT_FILENO, 0, 0};
      int ready = 0;
      do {
        ready = ::poll(&out, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready > 0 && (out.revents & POLLERR) != 0) stop_for_broken_pipe();
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread a child still meets the broken pipe when it writes.
  }
}

void set_final_flush(void (*flush)()) { state().final_flush = flush; }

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
  // Under the lock the stop is taken with: a start that passed this check is in flight, and
  // the stop sees its child at the registration.
  if (stop_taken(s)) {
    open_ = false;
    return;
  }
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
  // Room was made before the run: nothing allocates between the child's start and this.
  s.children.push_back(pid);
  // Started before the stop, registered after it: it gets what the others got. (A stop taken
  // from the pending set sends nothing until its sender is known; the pass-on then reaches it.)
  if (s.stop_signal != 0 && !s.reach_unknown && reaches(s, pid)) ::kill(pid, s.stop_signal);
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
