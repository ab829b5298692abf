// A job for the tests: counts the interrupts it gets (the hang-ups, given the argument "HUP").
// It writes its pid to "<file>.pid" once it is ready, spins (so each signal is delivered the
// moment it is sent, and two are never merged while one is pending) until the first one comes
// and `seconds` more have passed, then writes the count to "<file>" and exits. Given the
// argument "own-group" it first leads a process group of its own, as `timeout` does. Other
// arguments are ignored.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

volatile std::sig_atomic_t interrupts = 0;

void count(int) { interrupts = interrupts + 1; }

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string file = argv[1];
  const double seconds = std::atof(argv[2]);
  int counted = SIGINT;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "HUP") counted = SIGHUP;
    if (arg == "own-group" && ::setpgid(0, 0) != 0) return 2;
  }
  struct sigaction action {};
  action.sa_handler = count;
  sigemptyset(&action.sa_mask);
  ::sigaction(counted, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!write_file(file + ".pid", std::to_string(::getpid()))) return 2;

  // Never more than 20 seconds, whatever happens: a signal that never comes gives the count 0.
  const double give_up = now() + 20;
  double until = 0;
  while (now() < give_up) {
    if (until == 0 && interrupts > 0) until = now() + seconds;
    if (until != 0 && now() >= until) break;
  }
  return write_file(file, std::to_string(interrupts)) ? 0 : 2;
}
