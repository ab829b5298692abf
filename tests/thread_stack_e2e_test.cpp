// Every thread that fanrun starts has a stack of 2 MiB, whatever stack limit it inherits: a
// running fanrun is looked at from outside, each thread's stack pointer placed among the
// process's mappings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintptr_t mebibyte = std::uintptr_t{1} << 20;

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string perms;
};

std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> list;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range;
    Mapping m;
    fields >> range >> m.perms;
    const auto dash = range.find('-');
    m.start = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    list.push_back(m);
  }
  return list;
}

// The stack pointer of a thread waiting in the kernel: the second-to-last field of its
// "syscall" file. Nothing while it runs (the file says "running") or cannot be read.
std::optional<std::uintptr_t> stack_pointer(const fs::path& task) {
  std::istringstream in(read_file(task / "syscall"));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  if (fields.size() < 3) return std::nullopt;
  return std::stoull(fields[fields.size() - 2], nullptr, 16);
}

// What one thread's stack shows: the room below its stack pointer, down to the guard page
// that ends the stack's mapping.
struct Stack {
  std::string tid;
  std::uintptr_t room = 0;
  bool guarded = false;  // the mapping right below is inaccessible
};

// Every thread but the main one, each once it waits in the kernel; nothing when one never does
// (or its stack pointer cannot be read).
std::optional<std::vector<Stack>> thread_stacks(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::pair<std::string, std::uintptr_t>> pointers;
  for (const auto& entry : fs::directory_iterator(tasks)) {
    const std::string tid = entry.path().filename().string();
    if (tid == std::to_string(pid)) continue;
    std::optional<std::uintptr_t> sp;
    if (!eventually([&] { return (sp = stack_pointer(entry.path())).has_value(); }, 5)) {
      return std::nullopt;
    }
    pointers.emplace_back(tid, *sp);
  }
  const std::vector<Mapping> maps = mappings(pid);
  std::vector<Stack> stacks;
  for (const auto& [tid, sp] : pointers) {
    Stack stack{tid, 0, false};
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (sp < maps[i].start || sp >= maps[i].end) continue;
      stack.room = sp - maps[i].start;
      stack.guarded = i > 0 && maps[i - 1].end == maps[i].start && maps[i - 1].perms == "---p";
    }
    stacks.push_back(stack);
  }
  return stacks;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ThreadStack, EveryThreadOfARunHasTwoMebibytesWhateverTheStackLimit) {
  // Far above 2 MiB, so that threads left at the platform's default would show it.
  const std::string raise = "ulimit -S -s 65536";
  if (run_command({"sh", "-c", raise}).status != 0) {
    GTEST_SKIP() << "the stack limit cannot be raised to 64 MiB here";
  }
  TempDir home;
  TempDir jobs;
  TempDir files;
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  // Each job leaves a mark and then waits on the gate, so every thread stays while it is seen.
  Background run =
      start_background({"sh", "-c", raise + " && exec \"$0\" \"$@\"", fanrun_binary(), "-j3",
                        "touch '" + jobs.str() + "/{}'; read x; echo {}", ":::", "a", "b", "c"},
                       home.str(), gate[0], files.path() / "out", files.path() / "err");
  ::close(gate[0]);
  const bool started = eventually([&] { return count_entries(jobs.path()) == 3; });
  std::optional<std::vector<Stack>> stacks;
  if (started) stacks = thread_stacks(run.pid);
  ::close(gate[1]);
  const std::optional<int> status = wait_background(run);

  ASSERT_TRUE(started) << "the jobs never started: " << read_file(files.path() / "err");
  ASSERT_TRUE(status.has_value()) << "fanrun never ended";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(files.path() / "err");
  if (!stacks) GTEST_SKIP() << "the threads' stack pointers cannot be read here";

  // The signal thread and three workers, and any thread a sanitizer's runtime starts along
  // with them.
  EXPECT_GE(stacks->size(), 4u);
  for (const Stack& stack : *stacks) {
    EXPECT_TRUE(stack.guarded) << "thread " << stack.tid;
    EXPECT_LE(stack.room, 2 * mebibyte) << "thread " << stack.tid;
    EXPECT_GT(stack.room, mebibyte) << "thread " << stack.tid;
  }
}

}  // namespace
}  // namespace fanrun::test
