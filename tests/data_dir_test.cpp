/*
 * Checks how the data directory's path is built from HOME or the password database, and how
 * init::prepare_data_directory creates that directory or empties it. The DataDirectory fixture
 * points HOME at a fresh temporary directory; a test then lays out an earlier state, makes the
 * call in this process, and compares the entries left on disk or the FileErr alternative returned.
 * Tests that depend on missing permissions or a missing password entry have to run as a different
 * user when the process is root. The last test goes through the program itself, to cover a path
 * relative to the working directory.
 */
#include "init/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "home_env.hpp"
#include "init/home.hpp"
#include "other_user.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

// An empty base gets no slash, so the result stays relative instead of moving to the root. A base
// that already ends in one gets no second: "/" gives "/.local/share/fanrun".
TEST(JoinPath, AddsOneSlashOnlyWhereNeeded) {
  struct Case {
    const char* base;
    const char* expected;
  } cases[] = {
      {"", ".local/share/fanrun"},
      {"/", "/.local/share/fanrun"},
      {"/home/u", "/home/u/.local/share/fanrun"},
      {"/home/u/", "/home/u/.local/share/fanrun"},
      {"rel", "rel/.local/share/fanrun"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_path(c.base, ".local/share/fanrun"), c.expected) << "base " << c.base;
  }
}

// home_directory keeps the trailing slash of HOME, and the slash is dealt with only when a path is
// joined to it. An empty HOME still counts as set: there is no fallback to the password database,
// and the data paths become relative.
TEST(HomeDirectory, TakesHomeUnchangedEvenWhenEmpty) {
  {
    HomeEnv home(std::string("/some/where/"));
    EXPECT_EQ(home_directory(), "/some/where/");
    EXPECT_EQ(data_file("unprocessed"), "/some/where/.local/share/fanrun/unprocessed");
    EXPECT_EQ(data_directory(), "/some/where/.local/share/fanrun");
  }
  {
    HomeEnv home(std::string(""));
    EXPECT_EQ(home_directory(), "");
    EXPECT_EQ(data_file("errors"), ".local/share/fanrun/errors");
  }
}

TEST(HomeDirectory, FallsBackToThePasswordDatabaseWithoutHome) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) GTEST_SKIP() << "uid " << ::getuid() << " has no password entry";
  // Copied before home_directory runs, because getpwuid may return static storage that a later
  // lookup overwrites. A null pw_dir is expected to read as an empty home.
  std::string expected = entry->pw_dir ? entry->pw_dir : "";
  HomeEnv home(std::nullopt);
  EXPECT_EQ(home_directory(), expected);
  EXPECT_EQ(data_file("processed"), join_path(expected, ".local/share/fanrun/processed"));
}

// Having no home at all is nullopt, which differs from the empty string, and it makes the set-up
// fail with FileErr::Path. The check runs directly if this user has no password entry, under
// another uid if the process is root, and is skipped otherwise.
TEST(HomeDirectory, NoPasswordEntryWithoutHomeGivesNoHomeDirectory) {
  auto check = [] {
    HomeEnv home(std::nullopt);
    EXPECT_EQ(home_directory(), std::nullopt);
    EXPECT_EQ(data_directory(), std::nullopt);
    EXPECT_EQ(data_file("errors"), std::nullopt);
    auto result = init::prepare_data_directory();
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<FileErr::Path>(result.error().value));
  };
  if (::getpwuid(::getuid()) == nullptr) {
    check();
  } else if (::geteuid() == 0) {
    in_child_as(uid_without_entry(), check);
  } else {
    GTEST_SKIP() << "this user has a password entry and cannot become one without";
  }
}

// Lists one level, without descending. A set makes comparisons independent of the order in which
// the directory returns its entries.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Sorted by name, which is not the order the files are made in; a separate test covers that order.
const std::set<std::string> data_files = {"errors", "processed", "unprocessed"};

// A temporary HOME for one test; the data directory below it.
class DataDirectory : public ::testing::Test {
 protected:
  // Declared first because the initialisers of home and data read it. Members are destroyed in
  // reverse, so home goes before the directory it refers to.
  TempDir home_dir;
  HomeEnv home{home_dir.str()};
  fs::path data = home_dir.data_dir();

  // Comparing the whole set of names catches a leftover entry as well as a missing file.
  void expect_only_empty_data_files() {
    EXPECT_EQ(entries_of(data), data_files);
    for (const std::string& name : data_files) {
      EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
      EXPECT_EQ(fs::file_size(data / name), 0u) << name;
    }
  }
};

// Gives nullptr both for success and for a different kind of error, so one null check in a test
// covers both. The pointer refers into result, which must therefore be a named object that
// outlives it.
template <class Alt>
const Alt* error_as(const std::expected<void, FileErr>& result) {
  if (result) return nullptr;
  return std::get_if<Alt>(&result.error().value);
}

TEST_F(DataDirectory, CreatesTheDirectoryWithItsParentsAndThreeEmptyFiles) {
  // Fixes the umask so that the expected modes hold in any environment: 0777 less 022 is 0755, and
  // 0666 less 022 is 0644. It is process-wide, so it is put back before an assertion can leave the
  // test.
  mode_t old_mask = ::umask(022);
  auto result = init::prepare_data_directory();
  ::umask(old_mask);
  ASSERT_TRUE(result);
  expect_only_empty_data_files();
  EXPECT_EQ(fs::status(data).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home_dir.path() / ".local").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(data / "errors").permissions(), fs::perms(0644));
}

// An empty subdirectory is removed along with plain files, a fifo and a name containing a newline.
TEST_F(DataDirectory, EmptiesAnEarlierRunAndRemovesEveryOtherEntry) {
  fs::create_directories(data / "empty-subdir");
  for (const std::string& name : data_files) write_file(data / name, "old " + name + "\n");
  write_file(data / "other", "x");
  write_file(data / "name with\nnewline", "x");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(init::prepare_data_directory());
  expect_only_empty_data_files();

  // A second run over a clean directory changes nothing.
  write_file(data / "unprocessed", "again\n");
  ASSERT_TRUE(init::prepare_data_directory());
  expect_only_empty_data_files();
}

// Emptying is not recursive: a subdirectory that still has entries gives ENOTEMPTY. The error
// carries the path of the data directory, not that of the entry "full".
TEST_F(DataDirectory, ANonEmptySubdirectoryStopsWithRemoveNamingTheDataDirectory) {
  fs::create_directories(data / "full");
  write_file(data / "full" / "keep", "kept");

  auto result = init::prepare_data_directory();
  const auto* remove = error_as<FileErr::Remove>(result);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->path, data.string());
  EXPECT_EQ(remove->error, SysError::from_errno(ENOTEMPTY));
  // Nothing inside the subdirectory is touched and the data files are not made.
  EXPECT_EQ(read_file(data / "full" / "keep"), "kept");
  EXPECT_EQ(entries_of(data), std::set<std::string>{"full"});
}

// The links cover a file, a directory and a missing target. Removal has to act on the link itself:
// following "to-dir" would reach "inside", and following "dangling" would find nothing to remove.
TEST_F(DataDirectory, RemovesSymbolicLinksButNotWhatTheyPointTo) {
  fs::create_directories(data);
  fs::path target_file = home_dir.path() / "target.txt";
  fs::path target_dir = home_dir.path() / "target-dir";
  write_file(target_file, "file content");
  fs::create_directory(target_dir);
  write_file(target_dir / "inside", "inside content");
  fs::create_symlink(target_file, data / "to-file");
  fs::create_directory_symlink(target_dir, data / "to-dir");
  fs::create_symlink(home_dir.path() / "nowhere", data / "dangling");

  ASSERT_TRUE(init::prepare_data_directory());
  expect_only_empty_data_files();
  EXPECT_EQ(read_file(target_file), "file content");
  EXPECT_EQ(entries_of(target_dir), std::set<std::string>{"inside"});
  EXPECT_EQ(read_file(target_dir / "inside"), "inside content");
}

TEST_F(DataDirectory, ASymbolicLinkAsTheDataDirectoryStaysAndItsTargetIsEmptied) {
  fs::path real = home_dir.path() / "real-data";
  fs::create_directories(real / "empty");
  write_file(real / "unprocessed", "old\n");
  write_file(real / "stale", "x");
  // Only the parents are made, since the last component has to be the link.
  fs::create_directories(data.parent_path());
  fs::create_directory_symlink(real, data);

  ASSERT_TRUE(init::prepare_data_directory());
  EXPECT_TRUE(fs::is_symlink(data));
  EXPECT_EQ(fs::read_symlink(data), real);
  EXPECT_EQ(entries_of(real), data_files);
  EXPECT_EQ(fs::file_size(real / "unprocessed"), 0u);
}

TEST(DataDirectorySetUp, APathThatIsNotADirectoryFailsToBeCreated) {
  // HOME with and without a trailing slash gives the same path, with no doubled slash.
  struct Case {
    const char* home_suffix;
    const char* file_in_the_way;  // relative to HOME
    int error;
  } cases[] = {
      {"", ".local/share/fanrun", EEXIST},
      {"/", ".local/share/fanrun", EEXIST},
      // The missing parents are made first, so the mkdir that fails is that of the file.
      {"", ".local", EEXIST},
      {"/", ".local/share", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file_in_the_way) + " with suffix '" + c.home_suffix + "'");
    TempDir home_dir;
    HomeEnv home(home_dir.str() + c.home_suffix);
    fs::path in_the_way = home_dir.path() / c.file_in_the_way;
    fs::create_directories(in_the_way.parent_path());
    write_file(in_the_way, "not a directory");

    auto result = init::prepare_data_directory();
    const auto* create = error_as<FileErr::CreateDirectory>(result);
    ASSERT_NE(create, nullptr);
    // The full path is reported whichever component is in the way, so a file at ".local" still
    // gives HOME/.local/share/fanrun.
    EXPECT_EQ(create->path, home_dir.str() + "/.local/share/fanrun");
    EXPECT_EQ(create->error, SysError::from_errno(c.error));
    EXPECT_EQ(read_file(in_the_way), "not a directory");
  }
}

TEST_F(DataDirectory, AHomeEndingInASlashWorks) {
  // Replaces the fixture's HOME for this test. The member data still names the same directory, as
  // the slash is not doubled.
  HomeEnv with_slash(home_dir.str() + "/");
  ASSERT_TRUE(init::prepare_data_directory());
  expect_only_empty_data_files();
}

// Root reads and writes every directory, so as root these run as a user without privileges.
TEST_F(DataDirectory, ADirectoryThatCannotBeListedGivesReadDirectory) {
  without_privileges(home_dir, [&] {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::none);
    auto result = init::prepare_data_directory();
    // Access comes back before the assertions, because a failed ASSERT leaves the lambda at once
    // and the directory would stay unreadable.
    fs::permissions(data, fs::perms::owner_all);
    const auto* read = error_as<FileErr::ReadDirectory>(result);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->path, data.string());
    EXPECT_EQ(read->error, SysError::from_errno(EACCES));
  });
}

TEST_F(DataDirectory, ADirectoryThatCannotBeWrittenGivesCreateFileForErrors) {
  without_privileges(home_dir, [&] {
    fs::create_directories(data);
    // Read and search permission let the listing succeed, and the directory has nothing to remove.
    // The first step to fail is thus the creation of "errors", the first file made.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = init::prepare_data_directory();
    fs::permissions(data, fs::perms::owner_all);
    const auto* create = error_as<FileErr::CreateFile>(result);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->path, (data / "errors").string());
    EXPECT_EQ(create->error, SysError::from_errno(EACCES));
    EXPECT_TRUE(fs::is_empty(data));
  });
}

TEST_F(DataDirectory, CreatesTheDataFilesInTheirOrderAfterEmptyingTheDirectory) {
  fs::create_directories(data);
  write_file(data / "unprocessed", "old\n");
  write_file(data / "stale", "x");
  // The directory's own change events show every step in the order it happened.
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), data.c_str(), IN_CREATE | IN_DELETE), 0);

  ASSERT_TRUE(init::prepare_data_directory());
  std::vector<std::string> removed;
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
    // The descriptor is non-blocking, so once the queue is drained read fails and the loop ends
    // instead of waiting for more events.
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The kernel pads names with null bytes and counts the padding in len. Building the string
      // from the pointer stops at the first null, while the step to the next event has to use len.
      std::string name = event->len ? event->name : "";
      if (event->mask & IN_DELETE) {
        EXPECT_TRUE(created.empty()) << name << " removed after a data file was made";
        removed.push_back(name);
      }
      if (event->mask & IN_CREATE) created.push_back(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Removals follow the unspecified order of the directory listing, so they are sorted before
  // comparing. Creations are compared as they came. "unprocessed" appears in both lists: the old
  // file is deleted and a new one made, not truncated in place.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"stale", "unprocessed"}));
  EXPECT_EQ(created, (std::vector<std::string>{"errors", "unprocessed", "processed"}));
}

TEST(DataDirectoryEndToEnd, AnEmptyHomeMeansBelowTheWorkingDirectory) {
  TempDir cwd;
  fs::path data = cwd.path() / ".local/share/fanrun";
  fs::create_directories(data);
  write_file(data / "unprocessed", "from an earlier run\n");
  write_file(data / "leftover", "x");
  RunOptions options;
  options.home = "";
  options.cwd = cwd.str();
  // Asking for help is enough to trigger the set-up, so the earlier run's files are emptied and
  // "leftover" is gone even though no job runs.
  RunResult result = run_fanrun({"-h"}, options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(entries_of(data), data_files);
  for (const std::string& name : data_files) EXPECT_EQ(fs::file_size(data / name), 0u) << name;
}

}  // namespace
}  // namespace fanrun::test
