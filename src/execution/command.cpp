#include "execution/command.hpp"

#include <sys/wait.h>

#include "base/signals.hpp"
#include "execution/spawn.hpp"

namespace fanrun::command {
namespace {

// The program and its argument vector, built whole before any process exists.
struct CommandLine {
  std::vector<std::string> args;  // argv[0] first
  std::vector<char*> argv;        // pointers into args, then a null entry
};

std::expected<CommandLine, SysError> build(std::string_view command, bool uses_shell) {
  CommandLine line;
  if (uses_shell) {
    line.args.reserve(4);
    line.args.emplace_back("sh");
    line.args.emplace_back("-c");
    // The shell would read a leading "-" or "+" as more of its own options.
    if (command.starts_with('-') || command.starts_with('+')) line.args.emplace_back("--");
    line.args.emplace_back(command);
  } else {
    line.args = split_into_args(command);
    if (line.args.empty()) return std::unexpected(SysError::empty_command());
  }
  line.argv.reserve(line.args.size() + 1);
  for (std::string& arg : line.args) {
    // The exec would see only the text before the NUL.
    if (arg.find('\0') != std::string::npos) return std::unexpected(SysError::nul_byte());
    line.argv.push_back(arg.data());
  }
  line.argv.push_back(nullptr);
  return line;
}

// Starts the child and registers it: a stop or an exit that kills the children sees it from
// the moment the start begins. Once the run has stopped nothing starts.
std::expected<spawn::Started, SysError> start_known(char* const* argv, spawn::Output out,
                                                    spawn::Output err) {
  signals::ChildStart in_flight;
  if (!in_flight.allowed()) return std::unexpected(SysError::run_stopped());
  auto started = spawn::start(argv, out, err);
  if (started) in_flight.started(started->pid);
  return started;
}

}  // namespace

std::vector<std::string> split_into_args(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool escaped = false;
  auto emit = [&] {
    if (current.empty()) return;
    args.push_back(std::move(current));
    current.clear();
  };
  // Byte by byte: the three special characters are ASCII, and no byte of a multi-byte
  // character can be mistaken for one of them.
  for (char c : command) {
    if (escaped) {
      escaped = false;
      switch (c) {
        case ' ':
          if (quoted) current += '\\';
          current += ' ';
          break;
        case '"':
        case '\\':
          current += c;
          break;
        default:
          current += '\\';
          current += c;
      }
      continue;
    }
    switch (c) {
      case ' ':
        if (quoted) {
          current += ' ';
        } else {
          emit();
        }
        break;
      case '"':
        // A closing quote ends the argument; an opening one continues it.
        if (quoted) emit();
        quoted = !quoted;
        break;
      case '\\':
        escaped = true;
        break;
      default:
        current += c;
    }
  }
  emit();
  return args;
}

std::expected<Child, SysError> get_command_output(std::string_view command, bool uses_shell,
                                                  bool quiet) {
  auto line = build(command, uses_shell);
  if (!line) return std::unexpected(line.error());
  auto started = start_known(line->argv.data(), quiet ? spawn::Output::Null : spawn::Output::Pipe,
                             spawn::Output::Pipe);
  if (!started) return std::unexpected(started.error());
  return Child{started->pid, std::move(started->out), std::move(started->err)};
}

std::expected<int, SysError> get_command_status(std::string_view command, bool uses_shell,
                                                bool quiet) {
  auto line = build(command, uses_shell);
  if (!line) return std::unexpected(line.error());
  auto started =
      start_known(line->argv.data(), quiet ? spawn::Output::Null : spawn::Output::Inherit,
                  spawn::Output::Inherit);
  if (!started) return std::unexpected(started.error());
  Child child{started->pid, Fd(), Fd()};
  return wait_for(child);
}

std::expected<int, SysError> wait_for(Child& child) {
  // Waits for the end without reaping, so the pid stays the child's until it is unregistered.
  siginfo_t info{};
  (void)retry_on_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT); });
  signals::child_ended(child.pid);
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(child.pid, &status, 0); }) < 0)
    return std::unexpected(SysError::last());
  return status;
}

}  // namespace fanrun::command
