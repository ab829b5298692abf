/*
 * Checks how commands are started, captured and waited for, by running real child processes and
 * inspecting what they print, what /proc shows of them and how they end. Commands go either
 * through capture, which gives the output as "out:" and "err:" lines followed by "done", or
 * directly to get_command_output and get_command_status in the command namespace. The helpers read
 * zombies, signal sets and open descriptors from /proc, so the tests need Linux. Waits that could
 * hang run inside within, which is given a limit in seconds. Signal settings, descriptors and
 * children belong to the whole test process, so what one test leaves behind can reach the next.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

using Lines = std::vector<std::string>;

// printf repeats its format for each argument left, so every bracket pair in the output is exactly
// one argument the child received.
TEST(Command, NoShellChildReceivesTheSplitArguments) {
  struct Case {
    std::string command;
    std::string printed;
  };
  // Single quotes are ordinary characters here, so 'e f' gives two arguments, and an empty ""
  // gives none. A backslash escapes a space, a quote or another backslash, but stays in a\nb and
  // before a space inside double quotes. A closing double quote ends the argument, so "a b"c is
  // two, while an opening one in mid-word joins, so ab"c d" is one. Nothing expands $HOME, * or ;.
  const Case cases[] = {
      {"printf [%s] a\\ b \"c d\" 'e f'", "[a b][c d]['e][f']"},
      {"printf [%s] x \"\" y", "[x][y]"},
      {"printf [%s] \"a\\\"b\" a\\\\b a\\nb \"a\\ b\"", "[a\"b][a\\b][a\\nb][a\\ b]"},
      {"printf [%s] \"a b\"c ab\"c d\"", "[a b][c][abc d]"},
      {"printf [%s] $HOME * ;", "[$HOME][*][;]"},
  };
  for (const Case& c : cases) {
    // printf writes no newline, so this also needs an unterminated last line to be delivered as a
    // line.
    EXPECT_EQ(capture(c.command, false).lines, (Lines{"out:" + c.printed, "done"})) << c.command;
  }
}

TEST(Command, ShellModeHandsTheWholeCommandToSh) {
  EXPECT_EQ(capture("printf '%s|' \"$0\" a; echo", true).lines, (Lines{"out:sh|a|", "done"}));

  // The shell's own argument vector, as the system holds it; "--" only where the command
  // would otherwise read as options of the shell.
  const std::string show = "printf '%s\\n' \"$(tr '\\0' '|' </proc/$$/cmdline)\"";
  struct Case {
    std::string command;
    std::string argv;
  };
  // Each command prints the argument vector of its own shell, with | in place of every NUL, hence
  // the trailing |. A first character of - or + calls for the "--", while a leading space already
  // keeps the text from being read as options. The bogus first command fails silently, and the
  // shell goes on to the part that prints.
  const Case cases[] = {
      {show, "sh|-c|" + show + "|"},
      {" -x 2>/dev/null; " + show, "sh|-c| -x 2>/dev/null; " + show + "|"},
      {"-x 2>/dev/null; " + show, "sh|-c|--|-x 2>/dev/null; " + show + "|"},
      {"+x 2>/dev/null; " + show, "sh|-c|--|+x 2>/dev/null; " + show + "|"},
      {"--version 2>/dev/null; " + show, "sh|-c|--|--version 2>/dev/null; " + show + "|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture(c.command, true).lines, (Lines{"out:" + c.argv, "done"})) << c.command;
  }
}

// The kernel refuses to exec a file that has neither a known format nor a #! line. Such a file
// must still run, with its path as $0 and its arguments kept.
TEST(Command, FilesWithoutAnInterpreterLineRunThroughTheShell) {
  TempDir dir;
  auto script = dir.path() / "script";
  write_file(script, "echo \"$0\" \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  // An empty file is a valid script that does nothing: it starts without an error and prints no
  // line.
  auto empty = dir.path() / "empty";
  write_file(empty, "");
  ::chmod(empty.c_str(), 0755);
  EXPECT_EQ(capture(script.string() + " a \"b c\"", false).lines,
            (Lines{"out:" + script.string() + " a b c", "done"}));
  EXPECT_EQ(capture(empty.string() + " a", false).lines, (Lines{"done"}));
  // The same fallback must hold when the output is not captured. Quiet keeps the script's echo out
  // of the test's own output.
  auto status =
      within(20, [&] { return command::get_command_status(script.string() + " a", false, true); });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(Command, ProgramNamedWithASlashIsRunWithoutSearch) {
  EXPECT_EQ(capture("/bin/echo a  b", false).lines, (Lines{"out:a b", "done"}));

  TempDir dir;
  auto tool = dir.path() / "tool";
  write_file(tool, "#!/bin/sh\necho tool ran \"$@\"\n");
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(capture(tool.string() + " x", false).lines, (Lines{"out:tool ran x", "done"}));
  // The same name without its directory is not in PATH.
  auto missing = command::get_command_output("fanrun-test-no-such-tool", false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "No such file or directory (os error 2)");
}

// Children of this process that are zombies.
int zombie_children() {
  // The third and fourth fields of /proc/<pid>/stat are the state and the parent's process id.
  // Entries that are not processes, or that vanish before they are read, give no line and are
  // skipped.
  int count = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so only the last
    // ")" ends it. From "42 (a) b) Z 7" the text two places after it is "Z 7".
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++count;
  }
  return count;
}

TEST(Command, StartErrorsCarryTheErrorNumberAndLeaveNoChild) {
  TempDir dir;
  auto not_executable = dir.path() / "plain";
  // No chmod follows, so the file has no execute permission and the start must fail with error 13.
  write_file(not_executable, "echo no\n");
  struct Case {
    std::string command;
    bool uses_shell;
    std::string text;
  };
  // The last four commands split into no argument at all. They are refused with a text of their
  // own, without an operating system error number.
  const Case cases[] = {
      {"fanrun-test-no-such-program arg", false, "No such file or directory (os error 2)"},
      {"/nonexistent/dir/program", false, "No such file or directory (os error 2)"},
      {not_executable.string(), false, "Permission denied (os error 13)"},
      {"", false, "empty command"},
      {"   ", false, "empty command"},
      {"\\", false, "empty command"},
      {"\"\"", false, "empty command"},
  };
  // Both ways of starting a command must report the same text for the same failure.
  for (const Case& c : cases) {
    auto grouped = command::get_command_output(c.command, c.uses_shell, false);
    ASSERT_FALSE(grouped) << c.command;
    EXPECT_EQ(error_text(grouped.error()), c.text) << c.command;
    auto direct = command::get_command_status(c.command, c.uses_shell, true);
    ASSERT_FALSE(direct) << c.command;
    EXPECT_EQ(error_text(direct.error()), c.text) << c.command;
  }
  // A start that fails after its process was created must also reap it. The count covers the whole
  // test process, so a child left unreaped by an earlier test would show up here too.
  EXPECT_EQ(zombie_children(), 0);
}

TEST(Command, NulByteIsRejectedBeforeAnyProcessExists) {
  TempDir dir;
  auto marker = dir.path() / "ran";
  // Were the text before the NUL run, it would create the marker.
  std::string prefix = "touch " + marker.string();
  for (bool uses_shell : {true, false}) {
    // The lengths are given because a string built from a bare literal would stop at the NUL.
    for (const std::string& command :
         {prefix + std::string("\0x", 2), prefix + std::string(" a\0b", 4)}) {
      auto grouped = command::get_command_output(command, uses_shell, false);
      ASSERT_FALSE(grouped);
      EXPECT_EQ(error_text(grouped.error()), "nul byte found in provided data");
      auto direct = command::get_command_status(command, uses_shell, false);
      ASSERT_FALSE(direct);
      EXPECT_EQ(error_text(direct.error()), "nul byte found in provided data");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The result is the raw wait status, to be taken apart with the W macros. Only a failure to start
// counts as an error.
TEST(Command, ExitStatusAndDeathBySignalAreNoErrors) {
  auto status = within(20, [] { return command::get_command_status("exit 3", true, false); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  status = within(20, [] { return command::get_command_status("kill -KILL $$", true, false); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);

  // Output written before the signal is still delivered, and no line is added for the death
  // itself.
  Captured killed = capture("echo before; kill -TERM $$; echo after");
  EXPECT_EQ(killed.lines, (Lines{"out:before", "done"}));
  EXPECT_TRUE(WIFSIGNALED(killed.status));
}

// A link that cannot be read gives an empty string instead of an exception.
std::string link_of(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::read_symlink(path, ignored).string();
}

TEST(Command, QuietSendsStandardOutputToTheNullDevice) {
  Captured quiet =
      capture("echo out; echo err >&2; echo \"$(readlink /proc/$$/fd/1)\" >&2", true, true);
  EXPECT_EQ(quiet.lines, (Lines{"err:err", "err:/dev/null", "done"}));

  auto child = command::get_command_output("true", true, true);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->out);
  EXPECT_TRUE(child->err);
  // This child is not collected, so it has to be waited for here or it would stay a zombie.
  within(20, [&] { return command::wait_for(*child); });

  // Ungrouped: standard output is the program's own unless quiet; standard error always is.
  std::string own_out = link_of("/proc/self/fd/1");
  std::string own_err = link_of("/proc/self/fd/2");
  // Builds a shell test that exits with 0 when the descriptor of the shell itself leads to the
  // expected target. $$ is needed because inside $(...) standard output is the substitution's own
  // pipe.
  auto check = [](std::string fd, std::string expected) {
    return "test \"$(readlink /proc/$$/fd/" + fd + ")\" = '" + expected + "'";
  };
  struct Case {
    std::string command;
    bool quiet;
  };
  const Case cases[] = {{check("1", "/dev/null"), true},
                        {check("2", own_err), true},
                        {check("1", own_out), false},
                        {check("2", own_err), false}};
  for (const Case& c : cases) {
    auto status = within(20, [&] { return command::get_command_status(c.command, true, c.quiet); });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << c.command;
  }
}

// Bit n-1 stands for signal n. The all-ones defaults make a set that was never read differ from
// the empty mask the test expects.
struct SignalSets {
  std::uint64_t blocked = ~0ull;
  std::uint64_t ignored = ~0ull;
};

// SigBlk and SigIgn out of the lines of /proc/<pid>/status.
SignalSets parse_signal_sets(const Lines& lines) {
  SignalSets sets;
  for (const std::string& line : lines) {
    // Captured lines carry the "out:" prefix, while those from forked_signal_lines do not; both
    // are accepted.
    const std::string text = line.starts_with("out:") ? line.substr(4) : line;
    // The name, colon and tab take 8 characters and the rest is hexadecimal. For example, 1000 is
    // bit 12, which is signal 13, SIGPIPE.
    if (text.starts_with("SigBlk:\t")) sets.blocked = std::stoull(text.substr(8), nullptr, 16);
    if (text.starts_with("SigIgn:\t")) sets.ignored = std::stoull(text.substr(8), nullptr, 16);
  }
  return sets;
}

// grep reads its own status, so the lines show the state in which exec left it. The closing
// nullptr ends both the execvp vector and the loop that joins the words into a command.
const char* const show_signals[] = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr};

// A child started by fork and exec as an ordinary command starts: an empty mask, SIGPIPE and
// SIGXFSZ at their defaults, everything else as this process has it.
Lines forked_signal_lines() {
  int fds[2];
  // Close-on-exec removes both pipe ends from the child at exec; the copy that dup2 puts on
  // standard output does not carry the flag and stays.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    // The blocked mask and ignored signals survive exec, so both must be reset before it.
    sigset_t empty;
    sigemptyset(&empty);
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGXFSZ, &action, nullptr);
    ::execvp(show_signals[0], const_cast<char* const*>(show_signals));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The loop ends only when every write end is closed, which is why the parent closes its own
  // first.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  ::close(fds[0]);
  // After a failed fork pid is -1, and waitpid would then wait for any child of the process, so it
  // is skipped.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Command, ChildStartsWithTheSignalStateOfAnOrdinaryCommand) {
  // As the program ignores them.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct Both {
    SignalSets started;
    SignalSets forked;
  };
  Both both = within(20, [] {
    // The calling thread blocks everything it can; the child must not inherit that.
    sigset_t all;
    sigfillset(&all);
    // Both children are started from this thread and so from the same mask; forked_signal_lines
    // clears it for its own child.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Both result;
    std::string command;
    for (const char* const* arg = show_signals; *arg != nullptr; ++arg) {
      command += command.empty() ? "" : " ";
      command += *arg;
    }
    // If the start fails, started keeps its all-ones defaults and the comparison below fails.
    if (auto child = command::get_command_output(command, false, false)) {
      result.started = parse_signal_sets(collect(*child, false).lines);
    }
    result.forked = parse_signal_sets(forked_signal_lines());
    return result;
  });
  // The reference itself: nothing blocked, SIGPIPE and SIGXFSZ not ignored.
  EXPECT_EQ(both.forked.blocked, 0u);
  EXPECT_EQ(both.forked.ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(both.forked.ignored & (1ull << (SIGXFSZ - 1)), 0u);
  // The C library's start leaves its internal signals 32 and 33 ignored; nothing else may differ.
  const std::uint64_t internal = (1ull << 31) | (1ull << 32);
  // The exclusive or leaves just the signals in which the two children differ, and the mask then
  // drops signals 32 and 33.
  EXPECT_EQ((both.started.blocked ^ both.forked.blocked) & ~internal, 0u)
      << std::hex << both.started.blocked << " " << both.forked.blocked;
  EXPECT_EQ((both.started.ignored ^ both.forked.ignored) & ~internal, 0u)
      << std::hex << both.started.ignored << " " << both.forked.ignored;

  // A pipeline ends at once when its reader goes, as in an ordinary shell.
  auto started = std::chrono::steady_clock::now();
  // yes writes without end and is stopped by SIGPIPE once head exits. Were the signal still
  // ignored, yes would get a write error and complain on standard error, which would add a line.
  EXPECT_EQ(capture("yes | head -1").lines, (Lines{"out:y", "done"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Descriptors of this process that a child would inherit anyway (opened by whoever started the
// tests, not by the code under test).
std::set<std::string> inheritable_fds() {
  std::set<std::string> fds{"0", "1", "2"};
  DIR* dir = ::opendir("/proc/self/fd");
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    // The descriptor of this listing is closed before any child starts, so it must not count as
    // inherited.
    if (fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
  }
  ::closedir(dir);
  return fds;
}

TEST(Command, ConcurrentStartsShareNoPipeEnds) {
  std::set<std::string> allowed = inheritable_fds();
  using Clock = std::chrono::steady_clock;
  struct Result {
    Clock::duration slowest{};
    int bad_listings = 0;
    int failures = 0;
  };
  Result result = within(60, [&] {
    std::vector<std::thread> threads;
    std::vector<Result> results(16);
    // Holds the threads back until all of them exist, so that their starts really overlap.
    std::atomic<bool> go{false};
    std::atomic<int> quick_done{0};
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // Each thread writes to its own slot, and the slots are read only after the joins, so no
        // lock is needed.
        Result& mine = results[static_cast<std::size_t>(t)];
        if (t == 0) {
          // Long children started while the others start theirs: a quick job's write end
          // leaking into one of them would hold that job's capture open for seconds.
          std::vector<Child> sleepers;
          // Goes on until the 15 quick threads are done, with 40 children as the upper bound.
          while (quick_done < 15 && sleepers.size() < 40) {
            auto child = command::get_command_output("sleep 3", false, false);
            if (!child)
              ++mine.failures;
            else
              sleepers.push_back(std::move(*child));
          }
          for (Child& child : sleepers) collect(child, false);
          return;
        }
        for (int i = 0; i < 30; ++i) {
          auto begin = Clock::now();
          auto child = command::get_command_output("ls /proc/self/fd", false, false);
          if (!child) {
            ++mine.failures;
            continue;
          }
          Captured captured = collect(*child, false);
          mine.slowest = std::max(mine.slowest, Clock::now() - begin);
          std::set<std::string> listed;
          for (const std::string& line : captured.lines) {
            if (line.rfind("out:", 0) == 0) listed.insert(line.substr(4));
          }
          // ls opens the directory it lists itself: one more descriptor than inherited.
          std::size_t extra = 0;
          // With 0, 1 and 2 allowed, a listing of 0 1 2 3 has one extra and passes; 0 1 2 3 7 has
          // two, so a descriptor leaked.
          for (const std::string& fd : listed) extra += allowed.count(fd) ? 0u : 1u;
          if (extra > 1 || !listed.count("0") || !listed.count("1") || !listed.count("2"))
            ++mine.bad_listings;
        }
        // Failed starts only skip their turn, so each quick thread gets here and the sleeper loop
        // can end.
        ++quick_done;
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    Result total;
    for (const Result& r : results) {
      total.slowest = std::max(total.slowest, r.slowest);
      total.bad_listings += r.bad_listings;
      total.failures += r.failures;
    }
    return total;
  });
  EXPECT_EQ(result.failures, 0);
  EXPECT_EQ(result.bad_listings, 0);
  // The bound lies below the 3 seconds a sleeper lives, so a capture held open by one shows up as
  // a slow job.
  EXPECT_LT(result.slowest, std::chrono::milliseconds(2000));
}

// A capture ends when the last holder of the output pipes closes them, not when the shell exits.
TEST(Command, GrandchildHoldingTheOutputKeepsTheCaptureOpen) {
  using Clock = std::chrono::steady_clock;
  auto begin = Clock::now();
  // The background sleep inherits the pipes and holds them for about a second; 900 milliseconds
  // leaves some margin.
  EXPECT_EQ(capture("sleep 1 & echo hi").lines, (Lines{"out:hi", "done"}));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(900));

  begin = Clock::now();
  // With both outputs redirected the sleep holds no pipe, so the capture must end well before its
  // 3 seconds are over.
  EXPECT_EQ(capture("sleep 3 >/dev/null 2>&1 & echo hi").lines, (Lines{"out:hi", "done"}));
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace fanrun::test
