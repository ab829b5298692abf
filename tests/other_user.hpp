#pragma once
// Runs parts of tests as a user without privileges: root passes every permission check, and
// some behaviour only shows for a user the password database does not know. CI runs as root,
// so these tests drop to such a user there instead of skipping.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support.hpp"

namespace fanrun::test {

// The first uid at or after `from` that has no password entry. Tests that count the
// processes of their user start from different values, so they never share one.
inline uid_t uid_without_entry(uid_t from = 4000000) {
  uid_t uid = from;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Whether a user other than the owner can reach `path`: every directory above it (and it
// itself) must be searchable by others.
inline bool reachable_by_others(const std::filesystem::path& path) {
  std::filesystem::path at = std::filesystem::absolute(path);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// Runs `body` in a forked child that has given up root for `uid` (its gid the same number, no
// supplementary groups). Failures inside the child fail the test; their messages show in the
// child's output. A child that does not end within `timeout_seconds` is killed and fails it.
inline void in_child_as(uid_t uid, const std::function<void()>& body, double timeout_seconds = 30) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    const gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      std::perror("dropping privileges");
      std::_Exit(2);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the part run as uid " << uid << " timed out";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run as uid " << uid << " failed (its messages are above), status " << status;
}

// Runs `body` as this user when it is not root; as root, in a child as a uid without password
// entry that owns `home` (which must be reachable by others; otherwise the test is skipped).
// `body` therefore makes everything it needs below `home` itself.
inline void without_privileges(const TempDir& home, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  if (!reachable_by_others(home.path().parent_path())) {
    GTEST_SKIP() << home.path().parent_path() << " is not reachable by an unprivileged user";
  }
  const uid_t uid = uid_without_entry();
  ASSERT_EQ(::chown(home.path().c_str(), uid, static_cast<gid_t>(uid)), 0);
  in_child_as(uid, body);
}

// A copy of the built program in a directory of its own that every user can reach, for runs as
// another user: the build directory may sit where only its owner can enter.
class ReachableProgram {
 public:
  ReachableProgram() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(fanrun_binary(), path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
  std::string path() const { return (dir_.path() / "fanrun").string(); }
  // False when the temporary directory itself sits below one that others cannot enter.
  bool reachable() const { return reachable_by_others(dir_.path()); }

 private:
  TempDir dir_;
};

}  // namespace fanrun::test
