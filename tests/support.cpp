/*
 * Starts child programs for the tests and collects their output, status and timeout, next to small
 * helpers for temporary directories, files and text. run_command does the main work: it sets up
 * pipes, spawns the child, moves data in a poll loop and then reaps the child, all under one
 * deadline. run_fanrun only puts the binary's path in front and passes the rest on.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fanrun::test {

std::string fanrun_binary() { return FANRUN_BINARY; }

// The pointers are taken after the strings have reached their final place, because a short string
// stores its text inside the object and a move would change its address. The closing null ends the
// array for posix_spawnp.
CStrings::CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

// The inherited HOME is always left out, so without a home the child gets none unless extra
// supplies it. Entries in extra are appended and replace nothing.
std::vector<std::string> child_environment(const std::optional<std::string>& home,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  if (home) env.push_back("HOME=" + *home);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Needs at least the program name in argv. A failure to create the pipes or to spawn throws; a
// child that runs and fails is reported through the result.
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  // A child that exits without reading its input must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  if (options.stdin_data && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  int pipe_size = 0;
  if (options.nonblocking_output) {
    for (int fd : {out_pipe[1], err_pipe[1]}) {
      // A small pipe fills quickly. If the size can't be set, the current one is read, since
      // prime() below needs the real capacity.
      pipe_size = fcntl(fd, F_SETPIPE_SZ, 4096);
      if (pipe_size < 0) pipe_size = fcntl(fd, F_GETPIPE_SZ);
      // The flag belongs to the open file description, which the child shares after dup2, so the
      // child's own writes become non-blocking.
      set_nonblock(fd);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (options.stdin_data) {
    // dup2 leaves the copy open across exec, while the O_CLOEXEC originals close. The child
    // therefore doesn't keep the write end of its own input open and can see its end.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, so the SIGPIPE setting made above would otherwise
  // reach the child.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  CStrings envp(child_environment(options.home, options.extra_env));
  CStrings cargv(argv);

  pid_t pid;
  int rc = posix_spawnp(&pid, cargv.data()[0], &actions, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent holds these write ends, its reads can't reach end of file and the loop would
  // run until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  RunResult result;
  std::string input = options.stdin_data.value_or("");
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (in_fd >= 0) {
    set_nonblock(in_fd);
    // With nothing to send, closing at once gives the child its end of input.
    if (input.empty()) {
      close(in_fd);
      in_fd = -1;
    }
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // A timeout of 0.3 becomes 300 ms. The same deadline covers the poll loop and the wait for the
  // child's exit.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  char buffer[65536];
  // With nonblocking_output a stream is left alone until it is full (a small write no longer
  // fits), or the child has ended, or the child has stopped filling it for a while.
  bool out_primed = !options.nonblocking_output, err_primed = out_primed;
  struct Fill {
    int queued = -1;
    int unchanged = 0;
  } out_fill, err_fill;
  // Decides when a stream may be read. With a 4096-byte pipe, 4032 queued bytes count as full; a
  // smaller amount counts after more than 200 unchanged rounds. WNOWAIT leaves an ended child in
  // place for the waitpid below.
  auto prime = [&](int fd, bool& primed, Fill& fill) {
    int queued = 0;
    siginfo_t info{};
    if (primed || fd < 0) return;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued >= pipe_size - 64) primed = true;
    fill.unchanged = queued == fill.queued ? fill.unchanged + 1 : 0;
    fill.queued = queued;
    if (queued > 0 && fill.unchanged > 200) primed = true;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      primed = true;
    }
  };
  while (out_fd >= 0 || err_fd >= 0) {
    prime(out_fd, out_primed, out_fill);
    prime(err_fd, err_primed, err_fill);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // The conversion cuts off fractions, so one is added: 0.4 ms left gives a wait of 1 ms instead
    // of a busy loop.
    int wait_ms =
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
        1;
    pollfd fds[3];
    int n = 0;
    // An index of -1 marks a stream that isn't polled in this round; the others depend on which
    // streams are open and primed.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0 && out_primed) {
      out_i = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0 && err_primed) {
      err_i = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    // An unprimed stream isn't in the poll set and can't wake it, so the wait is kept to 1 ms for
    // prime() to look again.
    if (!out_primed || !err_primed) wait_ms = std::min(wait_ms, 1);
    int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // A pipe that is empty and closed may report only POLLHUP; the read then returns 0, which
      // closes the stream here and lets the loop end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    };
    drain(out_i, out_fd, result.out);
    drain(err_i, err_fd, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A full pipe or an interrupted call is tried again. Any other error, such as EPIPE from a
      // child that stopped reading, drops the rest of the input quietly.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (true) {
    // A child may close its streams before it exits, so it is checked every millisecond until the
    // deadline. Once it has been killed, the wait may block.
    pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(pid, SIGKILL);
      } else {
        usleep(1000);
      }
    }
  }
  // A child ended by a signal, including the SIGKILL at the deadline, gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult run_fanrun(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{fanrun_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fanrun-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path only after the
  // call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without permissions behind; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory gets its permissions before increment() descends into it. Links are passed
    // over because the change would follow them to targets outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The error_code form is used so that a failed removal doesn't throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Shows up to 40 bytes before the difference: at 100, the excerpt covers bytes 60 to 139. The
  // start never passes the end of either text, so substr can't throw.
  std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << actual.size() << " bytes instead of " << expected.size() << "; first difference at "
         << at << ": \"" << actual.substr(from, 80) << "\" instead of \""
         << expected.substr(from, 80) << "\"";
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace fanrun::test
