#include "base/signals.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fanrun::signals {
namespace {

enum class Phase { Before, Running, After };

struct State {
  std::mutex mutex;
  Phase phase = Phase::Before;        // guarded by mutex
  int stop_signal = 0;                // guarded by mutex
  std::vector<pid_t> children;        // guarded by mutex
  std::atomic<bool> stopped = false;  // set under mutex; read without it by the job loops
};

// Never destroyed: the receiving thread may still use it while the process exits.
State& state() {
  static State* const instance = new State;
  return *instance;
}

void kill_all(const std::vector<pid_t>& children, int signal) {
  for (pid_t pid : children) ::kill(pid, signal);
}

void receive(sigset_t set) {
  State& s = state();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.phase == Phase::Running && s.stop_signal == 0) {
      s.stop_signal = signal;
      s.stopped = true;
      kill_all(s.children, signal);
      continue;
    }
    // Before or after the run, or a second signal: nothing may outlive the process. The lock
    // stays held, so no child can be registered after this.
    kill_all(s.children, SIGKILL);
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
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  try {
    std::thread(receive, set).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their default effect.
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

void run_begins() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.phase = Phase::Running;
}

int run_ends() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.phase = Phase::After;
  return s.stop_signal;
}

bool stopping() { return state().stopped.load(); }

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

void child_started(pid_t pid) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.children.push_back(pid);
  // Started after the signal was passed on: it gets it now.
  if (s.stop_signal != 0) ::kill(pid, s.stop_signal);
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
