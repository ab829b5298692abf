// The built program when the data-directory set-up fails: the report on standard error with no
// line feed after it, and then the run goes on.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

const std::string prefix = "fanrun: initialization error: I/O error: ";

TEST(InitializationError, ANonEmptySubdirectoryIsReportedAndTheRunGoesOn) {
  TempDir home;
  const fs::path data = home.data_dir();
  fs::create_directories(data / "full");
  write_file(data / "full" / "keep", "kept");
  RunOptions options;
  options.home = home.str();
  RunResult r = run_fanrun({"-j1", "echo", ":::", "a", "b"}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, prefix + "unable to remove file: \"" + data.string() +
                       "\": Directory not empty (os error 39)");
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(data / "full" / "keep"), "kept");
  EXPECT_EQ(read_file(data / "processed"), "a\nb\n");
}

TEST(InitializationError, NoHomeDirectoryIsReportedAndParsingFailsTheSameWay) {
  // No HOME and no password entry for the user: as root, a copy of the program runs as a uid
  // that has none.
  ReachableProgram program;
  std::vector<std::string> argv;
  if (::getpwuid(::getuid()) == nullptr) {
    argv = {fanrun_binary()};
  } else if (::geteuid() == 0 && run_command({"sh", "-c", "command -v setpriv"}).status == 0) {
    if (!program.reachable()) GTEST_SKIP() << "the temporary directory is not reachable by others";
    const std::string uid = std::to_string(uid_without_entry());
    argv = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", program.path()};
  } else {
    GTEST_SKIP() << "needs a user without password entry, or root and setpriv to become one";
  }
  argv.insert(argv.end(), {"echo", ":::", "a"});
  TempDir cwd;
  fs::permissions(cwd.path(), fs::perms(0755));
  RunOptions options;
  options.home = std::nullopt;
  options.cwd = cwd.str();
  RunResult r = run_command(argv, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, prefix + "unable to obtain input paths" +
                       "fanrun: parsing error: unable to obtain input paths\n");
  EXPECT_EQ(r.out, "For help on command-line usage, execute `fanrun -h`\n");
  EXPECT_EQ(r.status, 1);
  // Nothing was made anywhere, not even below the working directory.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace fanrun::test
