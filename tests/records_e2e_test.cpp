// The run records under a real short write: the file-size limit is lowered on a running fanrun
// (and lifted again later). A write past it is an I/O error of the run, never its death, and
// the files hold whole records only, each once, the rest of a cut one only in its own file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

// A limit on a running process's file size; false when it cannot be set there.
bool limit_file_size(pid_t pid, rlim_t bytes) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &old) != 0) return false;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < bytes) return false;
  rlimit limit{bytes, old.rlim_max};
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

bool lift_file_size_limit(pid_t pid) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &old) != 0) return false;
  rlimit limit{old.rlim_max, old.rlim_max};
  return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// fanrun started with `argv`, its standard streams into "out" and "err" in `files`. Its job 0
// leaves "started" in `home` and then waits for "limited", which is made once the run's
// file-size limit has been lowered to `limit`, or could not be.
struct LimitedRun {
  Background run;
  bool started = false;
  bool limited = false;
};

LimitedRun start_limited(const std::vector<std::string>& argv, const TempDir& home,
                         const TempDir& files, rlim_t limit) {
  LimitedRun r;
  r.run = start_background(argv, home.str(), -1, files.path() / "out", files.path() / "err");
  if (r.run.pid < 0) return r;
  r.started = eventually([&] { return fs::exists(home.path() / "started"); });
  r.limited = r.started && limit_file_size(r.run.pid, limit);
  write_file(home.path() / "limited", "");
  return r;
}

// Which of the expected records, in their order, a file holds: each line must be one of them,
// whole, after the one before it. Gives the job ids of the lines, or nothing (with a failure)
// at the first line that is not.
std::optional<std::vector<int>> records_in(const std::string& file, const std::string& content,
                                           const std::map<std::string, int>& records) {
  std::vector<int> jobs;
  if (!content.empty() && content.back() != '\n') {
    ADD_FAILURE() << file << " ends inside a record: \"" << content.substr(content.size() - 40)
                  << "\"";
    return std::nullopt;
  }
  for (const std::string& line : lines_of(content)) {
    auto found = records.find(line);
    if (found == records.end() || (!jobs.empty() && found->second <= jobs.back())) {
      ADD_FAILURE() << file << ": \"" << line.substr(0, 80) << "\" after the record of job "
                    << (jobs.empty() ? -1 : jobs.back());
      return std::nullopt;
    }
    jobs.push_back(found->second);
  }
  return jobs;
}

TEST(Records, AShortWriteLeavesOnlyWholeRecordsEachOnce) {
  // Job 0 waits until the limit is set, job `lift` until it is lifted; every other job writes
  // one line to standard error. Long inputs fill "processed" about as fast as "errors".
  constexpr int jobs = 120;
  constexpr int lift = 110;
  constexpr rlim_t limit = 6000;  // below one block: the first append of each file is cut
  TempDir home;
  TempDir files;
  const fs::path data = home.data_dir();
  const std::string wait_for = "while [ ! -e \"$HOME/$m\" ]; do sleep 0.01; done";
  const std::string job = "case {#} in 0) : > \"$HOME/started\"; m=limited; " + wait_for + ";; " +
                          std::to_string(lift) + ") echo waiting; m=lifted; " + wait_for +
                          ";; *) echo e{#} >&2;; esac; : {}";
  std::vector<std::string> argv = {fanrun_binary(), "-j1", job, ":::"};
  std::map<std::string, int> processed_lines;
  std::map<std::string, int> error_records;
  for (int j = 0; j < jobs; ++j) {
    std::string input = "in" + std::to_string(j) + "-" + std::string(144, 'p');
    argv.push_back(input);
    processed_lines[input] = j;
    if (j != 0 && j != lift) {
      error_records[std::to_string(j) + ": " + input + ": e" + std::to_string(j)] = j;
    }
  }

  auto [run, started, limited] = start_limited(argv, home, files, limit);
  ASSERT_GE(run.pid, 0);
  // The job whose turn comes after every record before it has been tried prints its line.
  bool all_tried = limited && eventually([&] { return read_file(files.path() / "out") != ""; });
  std::uintmax_t errors_size = file_size_or_zero(data / "errors");
  std::uintmax_t processed_size = file_size_or_zero(data / "processed");
  bool lifted = all_tried && lift_file_size_limit(run.pid);
  write_file(home.path() / "lifted", "");
  auto status = wait_background(run);
  ASSERT_TRUE(started) << "the first job never started";
  if (!limited) GTEST_SKIP() << "the file-size limit of another process cannot be set here";
  ASSERT_TRUE(all_tried) << "the job after the limited ones never printed";
  ASSERT_TRUE(lifted);
  ASSERT_TRUE(status.has_value()) << "fanrun did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  // Both files reached the limit, so a write of each was cut short.
  EXPECT_EQ(errors_size, limit);
  EXPECT_EQ(processed_size, limit);

  const std::string errors = read_file(data / "errors");
  const std::string processed = read_file(data / "processed");
  auto recorded = records_in("errors", errors, error_records);
  auto done = records_in("processed", processed, processed_lines);
  ASSERT_TRUE(recorded && done);
  // The limit fell inside a record of each file, which went on from there once it was lifted.
  EXPECT_NE(errors[limit - 1], '\n');
  EXPECT_NE(processed[limit - 1], '\n');
  // Records were refused while the files could not grow, and each refusal was reported.
  EXPECT_LT(recorded->size(), error_records.size());
  EXPECT_LT(done->size(), processed_lines.size());
  const std::string report = "fanrun: I/O error: File too large (os error 27)";
  std::string err;
  for (int j = 0; j < jobs; ++j) {
    auto has = [j](const std::vector<int>& ids) {
      return std::find(ids.begin(), ids.end(), j) != ids.end();
    };
    if (j != 0 && j != lift) {
      err.append("e").append(std::to_string(j)).append("\n");
      if (!has(*recorded)) err += report;
    }
    if (!has(*done)) err += report;
  }
  EXPECT_TRUE(same_text(read_file(files.path() / "err"), err + errors_report(errors)));
  EXPECT_EQ(read_file(files.path() / "out"), "waiting\n");
}

// Job 0 of each run below waits for the limit: by then the inputs are all in "unprocessed".
const std::string wait_for_mark = "while [ ! -e \"$HOME/$m\" ]; do sleep 0.01; done";
const std::string efbig_report = "fanrun: I/O error: File too large (os error 27)";

TEST(Records, AFileSizeLimitIsAnIOErrorOfTheRunNotItsDeath) {
  TempDir home;
  TempDir files;
  constexpr rlim_t limit = 4096;
  constexpr int jobs = 400;  // three blocks of "processed"
  std::vector<std::string> argv = {fanrun_binary(), "-j4",
                                   "case {#} in 0) : > \"$HOME/started\"; m=limited; " +
                                       wait_for_mark + ";; " + std::to_string(jobs - 1) +
                                       ") : > \"$HOME/last\";; esac; : {}",
                                   ":::"};
  for (int i = 1; i <= jobs; ++i) argv.push_back("input-" + std::to_string(i) + "-of-a-record");
  auto [run, started, limited] = start_limited(argv, home, files, limit);
  ASSERT_GE(run.pid, 0);
  auto status = wait_background(run);
  ASSERT_TRUE(started) << "the first job never started";
  if (!limited) GTEST_SKIP() << "the file-size limit of another process cannot be set here";
  ASSERT_TRUE(status.has_value()) << "fanrun did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // The run went on to its last job, while each append past the limit was reported. (Nothing
  // is printed: standard output goes to a file, which the limit binds too.)
  EXPECT_TRUE(fs::exists(home.path() / "last"));
  EXPECT_EQ(read_file(files.path() / "out"), "");
  const std::string err = read_file(files.path() / "err");
  std::string reports;
  while (reports.size() < err.size()) reports += efbig_report;
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(same_text(err, reports));
  EXPECT_EQ(file_size_or_zero(home.data_dir() / "processed"), limit);
}

// A short write cuts a record of "processed"; then, as another run's set-up would, a new file
// is put under the name. The rest of the cut record must not begin the new file.
TEST(Records, TheRestOfACutRecordNeverLandsInAFileMadeAfterTheCut) {
  constexpr int jobs = 120;
  constexpr int hold = 70;             // waits until the name has a new file
  constexpr std::size_t limit = 6000;  // inside a record of the first append's 8192 bytes
  TempDir home;
  TempDir files;
  const fs::path processed = home.data_dir() / "processed";
  const std::string job = "case {#} in 0) : > \"$HOME/started\"; m=limited; " + wait_for_mark +
                          ";; " + std::to_string(hold) + ") echo waiting; m=replaced; " +
                          wait_for_mark + ";; esac; : {}";
  std::vector<std::string> argv = {fanrun_binary(), "-j1", job, ":::"};
  std::vector<std::string> records;
  for (int j = 0; j < jobs; ++j) {
    argv.push_back("in" + std::to_string(j) + "-" + std::string(144, 'p'));
    records.push_back(argv.back() + "\n");
  }
  // The record whose turn comes once the buffer is full is refused by the failed append; the
  // limit falls inside an earlier one, whose rest waits in the writer.
  std::size_t refused = 0;
  std::string first_block;
  while (first_block.size() + records[refused].size() <= 8192) first_block += records[refused++];
  std::size_t cut = 0;
  for (std::size_t end = records[0].size(); end <= limit; end += records[++cut].size()) {
  }

  auto [run, started, limited] = start_limited(argv, home, files, limit);
  ASSERT_GE(run.pid, 0);
  bool holding = limited && eventually([&] { return read_file(files.path() / "out") != ""; });
  const std::uintmax_t cut_size = file_size_or_zero(processed);
  bool replaced = false;
  if (holding && lift_file_size_limit(run.pid)) {
    fs::create_hard_link(processed, home.path() / "cut");
    fs::remove(processed);
    write_file(processed, "");
    replaced = true;
  }
  write_file(home.path() / "replaced", "");
  auto status = wait_background(run);
  ASSERT_TRUE(started) << "the first job never started";
  if (!limited) GTEST_SKIP() << "the file-size limit of another process cannot be set here";
  ASSERT_TRUE(holding) << "the job after the cut never printed";
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(status.has_value()) << "fanrun did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(cut_size, limit);
  EXPECT_EQ(read_file(files.path() / "out"), "waiting\n");
  EXPECT_EQ(read_file(files.path() / "err"), efbig_report);

  EXPECT_TRUE(same_text(read_file(home.path() / "cut"), first_block.substr(0, limit)));
  std::string after;
  for (std::size_t j = cut + 1; j < records.size(); ++j) {
    if (j != refused) after += records[j];
  }
  EXPECT_TRUE(same_text(read_file(processed), after));
}

}  // namespace
}  // namespace fanrun::test
