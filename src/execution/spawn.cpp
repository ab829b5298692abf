#include "execution/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fanrun::spawn {
namespace {

bool executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file that the PATH search runs for `name`: the name itself when it holds a slash,
// otherwise the first executable regular file in the directories of PATH (an empty entry is
// the working directory). None when the file went away meanwhile.
std::optional<std::string> search(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* variable = std::getenv("PATH");
  std::string_view dirs = variable != nullptr ? variable : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir);
    if (!candidate.empty()) candidate += '/';
    candidate += name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Owns the file actions and attributes of one start, so every return path destroys them.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
  }

  // The posix_spawn_* calls return their error number instead of setting errno.
  int init() {
    if (int rc = posix_spawn_file_actions_init(&actions_)) return rc;
    actions_ready_ = true;
    if (int rc = posix_spawnattr_init(&attr_)) return rc;
    attr_ready_ = true;
    // An empty mask whatever the calling thread blocks, and SIGPIPE and SIGXFSZ back at their
    // defaults though the program ignores them: ignored signals would otherwise survive the
    // exec. The C library's own start leaves its two internal real-time signals (32 and 33)
    // ignored in the child, where fork and exec would leave them at their default; nothing here
    // can set them.
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &mask)) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // The source stays close-on-exec; dup2 gives the child a copy without the flag.
  int place(const Fd& source, int target) {
    if (!source) return 0;
    return posix_spawn_file_actions_adddup2(&actions_, source.get(), target);
  }

  // A failed start comes back as its error number, its child already reaped.
  int spawn(pid_t& pid, char* const* argv) {
    int rc = posix_spawnp(&pid, argv[0], &actions_, &attr_, argv, environ);
    if (rc != ENOEXEC) return rc;
    // The kernel refused the file's format: a script without "#!" or an empty file, which
    // execvp hands to the shell with the same arguments.
    std::optional<std::string> file = search(argv[0]);
    if (!file) return rc;
    std::string shell = "/bin/sh";
    std::vector<char*> shell_argv{shell.data(), file->data()};
    for (char* const* arg = argv + 1; *arg != nullptr; ++arg) shell_argv.push_back(*arg);
    shell_argv.push_back(nullptr);
    return posix_spawn(&pid, shell.c_str(), &actions_, &attr_, shell_argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (errno != ENOSYS) return errno;
    if (::pipe(fds) != 0) return errno;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
      return errno;
    return 0;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return 0;
}

// Prepares one output stream: the program's end (pipes only) and the descriptor the child gets.
int prepare(Output kind, Fd& ours, Fd& childs) {
  switch (kind) {
    case Output::Inherit:
      return 0;
    case Output::Pipe:
      return make_pipe(ours, childs);
    case Output::Null: {
      int fd = retry_on_eintr([] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); });
      if (fd < 0) return errno;
      childs = Fd(fd);
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::expected<Started, SysError> start(char* const* argv, Output out, Output err) {
  Started started;
  // The child's ends close when this returns, whatever the outcome: a write end left open
  // here would keep the capture from ever seeing end of file.
  Fd child_out, child_err;
  // Output before error: the order keeps the stderr source off descriptor 1 even when the
  // program runs with its standard streams closed.
  if (int rc = prepare(out, started.out, child_out))
    return std::unexpected(SysError::from_errno(rc));
  if (int rc = prepare(err, started.err, child_err))
    return std::unexpected(SysError::from_errno(rc));

  SpawnSetup setup;
  if (int rc = setup.init()) return std::unexpected(SysError::from_errno(rc));
  if (int rc = setup.place(child_out, STDOUT_FILENO))
    return std::unexpected(SysError::from_errno(rc));
  if (int rc = setup.place(child_err, STDERR_FILENO))
    return std::unexpected(SysError::from_errno(rc));
  if (int rc = setup.spawn(started.pid, argv)) return std::unexpected(SysError::from_errno(rc));
  return started;
}

}  // namespace fanrun::spawn
