#pragma once
// Runs the built program (or any command) as a real child with a timeout, for end-to-end tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fanrun::test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;         // exit status, or -1 when killed by a signal
  bool timed_out = false;  // the child was killed after the timeout
};

struct RunOptions {
  std::optional<std::string> home;        // HOME for the child; nullopt unsets it
  std::optional<std::string> stdin_data;  // nullopt: the null device
  bool close_stdin = false;               // the child starts with descriptor 0 closed
  bool close_stdout = false;              // the child starts with descriptor 1 closed
  std::string cwd;                        // empty: inherit
  double timeout_seconds = 30;
  std::vector<std::string> extra_env;  // "NAME=value" entries added
  // Standard output and standard error are small pipes left O_NONBLOCK for the child, and each
  // is read only once it has been filled up (or the child has ended), so the child's writes
  // surely meet EAGAIN.
  bool nonblocking_output = false;
};

// Runs `argv` (argv[0] searched in PATH) and collects everything it writes.
RunResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built fanrun binary with `args` after the program name.
RunResult run_fanrun(const std::vector<std::string>& args, const RunOptions& options = {});

std::string fanrun_binary();

// A fresh temporary directory removed when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The data directory below this directory used as HOME.
  std::filesystem::path data_dir() const { return path_ / ".local/share/fanrun"; }

 private:
  std::filesystem::path path_;
};

// A null-terminated vector of C strings that owns its strings, for argv and envp.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings);
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  char* const* data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// This process's environment with HOME replaced by `home` (removed when nullopt), then `extra`.
std::vector<std::string> child_environment(const std::optional<std::string>& home,
                                           const std::vector<std::string>& extra = {});

// What the final report prints before the records of "errors".
inline std::string errors_report(const std::string& records) {
  return "fanrun: encountered errors during processing:\n" + records;
}

// The numbers from `from` to `to`, one a line, each after `prefix`.
inline std::string numbered_lines(int from, int to, const std::string& prefix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text.append(prefix).append(std::to_string(i)).append("\n");
  return text;
}

inline const std::string enoent_text = "No such file or directory (os error 2)";

std::string read_file(const std::filesystem::path& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Equal texts, or where they first differ: a diff of two long texts would cost too much.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace fanrun::test
