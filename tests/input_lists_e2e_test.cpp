// The built program's parsing seen from outside: "-j 0" starts no job, so the run ends after
// parsing and "unprocessed" shows exactly what was collected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

// Expected on standard output after a parse error, while the error itself goes to standard error.
const std::string hint = "For help on command-line usage, execute `fanrun -h`\n";

// Gives each test its own home and working directory. A test changes options_ before it calls run.
class InputListsE2e : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) { return run_fanrun(args, options_); }
  // Shows what the latest run left behind; the file stays in place between the runs of one test.
  std::string unprocessed() const { return read_file(home_.data_dir() / "unprocessed"); }

  TempDir home_;
  TempDir cwd_;
  // Members are initialized in the order of declaration, so this must stay below home_ and cwd_,
  // whose paths it reads.
  RunOptions options_ = [this] {
    RunOptions options;
    options.home = home_.str();
    options.cwd = cwd_.str();
    return options;
  }();
};

TEST_F(InputListsE2e, StandardInputIsReadWhenNothingWasCollected) {
  // The carriage return before a line feed is dropped, the empty line is an input, the line of
  // invalid bytes gives none, and the last line counts without a line feed.
  options_.stdin_data = "a\r\nb\n\n\xff\xfe\nlast";
  // Three ways to collect nothing: no separator, a separator with no items, and a separator
  // standing where the command would be, after which "a" is not taken as an input.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-j", "0", "echo"}, {"-j", "0", "echo", ":::"}, {"-j", "0", ":::+", "a"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(unprocessed(), "a\nb\n\nlast\n");
  }
}

// A percentage whose share of the processors is under one slot is no slot at all: like "-j 0",
// the run starts no job and ends with 0.
TEST_F(InputListsE2e, APercentageThatRoundsDownToNoSlotStartsNoJob) {
  RunResult cores = run({"--num-cpu-cores"});
  ASSERT_EQ(cores.status, 0);
  const int count = std::stoi(cores.out);
  if (count >= 20) GTEST_SKIP() << "5% of " << count << " processors is a slot";
  auto r = run({"-j", "5%", "echo ran {}", ":::", "a", "b"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(unprocessed(), "a\nb\n");
}

TEST_F(InputListsE2e, StandardInputIsLeftAloneWhenInputsWereCollected) {
  // Through the shell: fanrun never reads this pipe, and the writer must not care.
  auto r = run_command(
      {"sh", "-c", "printf 'not an input\\n' | \"$0\" -j 0 echo ::: a b :::", fanrun_binary()},
      options_);
  EXPECT_EQ(r.status, 0);
  // The second ::: has no items. It must not count as an empty list, which would leave no
  // combinations at all.
  EXPECT_EQ(unprocessed(), "a\nb\n");
}

TEST_F(InputListsE2e, ClosedStandardInputGivesNoInput) {
  // A closed descriptor has to act like empty input and not like a read error.
  options_.close_stdin = true;
  auto r = run({"-j", "0", "echo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(unprocessed(), "");
}

TEST_F(InputListsE2e, InputFileNamedDashIsAFile) {
  write_file(cwd_.path() / "-", "x\r\ny\n");
  write_file(cwd_.path() / "list", "1\n2\n");
  auto r = run({"-j", "0", "echo", "::::", "-", "::::", "list"});
  EXPECT_EQ(r.status, 0);
  // Two files form two lists, and the later one varies faster.
  EXPECT_EQ(unprocessed(), "x 1\nx 2\ny 1\ny 2\n");
}

TEST_F(InputListsE2e, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case asks for a second input with {2} although there is only one list. The byte that
  // is not UTF-8 appears in the message as U+FFFD.
  const Case cases[] = {
      {{}, "fanrun: parsing error: no input arguments were given.\n"},
      {{"-j", "0", "echo", ":::", "a", "::::", "missing"},
       "fanrun: parsing error: unable to open file: \"missing\": No such file or directory "
       "(os error 2)\n"},
      {{"-j", "0", "echo", ":::", "one\ntwo"},
       "fanrun: parsing error: invalid argument: one\ntwo\n"},
      {{"-j", "0", "echo", ":::", "a\xff"}, "fanrun: parsing error: invalid argument: a\uFFFD\n"},
      {{"-j", "0", "echo {2}", ":::", "a"}, "fanrun: parsing error: input token out of bounds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, hint);
  }
  EXPECT_EQ(unprocessed(), "a\n");  // only the last run got as far as writing
}

TEST_F(InputListsE2e, UnreadableStandardInputIsAParseError) {
  // Opening a directory for reading succeeds and only the read fails. The exec makes the status
  // that of the program itself.
  auto r = run_command({"sh", "-c", "exec \"$0\" -j 0 echo < /", fanrun_binary()}, options_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "fanrun: parsing error: unable to read file: \"standard input\": Is a directory "
            "(os error 21)\n");
}

TEST_F(InputListsE2e, ProductBeyond64BitsIsAParseError) {
  std::vector<std::string> args{"-j", "0", "echo"};
  // Five lists of 10000 items give 10^20 combinations, above the limit of about 1.8 * 10^19.
  for (int list = 0; list < 5; ++list) {
    args.push_back(":::");
    for (int item = 0; item < 10000; ++item) args.push_back(std::to_string(item));
  }
  auto r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "fanrun: parsing error: invalid argument: the input lists have more combinations "
            "than fit in a 64-bit count (18446744073709551615)\n");
  EXPECT_EQ(unprocessed(), "");
}

TEST_F(InputListsE2e, ASingleListReachesUnprocessedWhileItIsStillBeingRead) {
  // The list file is a pipe that stays open until the test has seen its first lines arrive:
  // inputs held until the end of the arguments would never show up in time.
  auto fifo = cwd_.path() / "list";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string lines;
  for (int i = 0; i < 6000; ++i) lines += "line-" + std::to_string(i) + "\n";
  // The lines take 58890 bytes. A write larger than the pipe's capacity would block the test,
  // since no reader exists yet.
  ASSERT_LT(lines.size(), 65536u);  // fits in the pipe before anyone reads it
  // Opening with O_RDWR does not wait for a reader on Linux, and it keeps a write end open so the
  // program sees no end of file. O_CLOEXEC keeps that write end out of the program, which would
  // otherwise hold its own input open.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

  Background run = start_background({fanrun_binary(), "-j", "0", "echo", "::::", fifo.string()},
                                    home_.str(), -1, cwd_.path() / "out", cwd_.path() / "err");
  // This has to be observed before the close below, which gives the program its end of file and
  // lets it finish.
  bool streamed =
      eventually([&] { return file_size_or_zero(home_.data_dir() / "unprocessed") > 0; });
  ::close(writer);
  auto status = wait_background(run);
  EXPECT_TRUE(streamed);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(unprocessed() == lines);
}

// Ignoring XFSZ survives the exec, so a write past the limit fails with "File too large" instead
// of killing the program.
TEST_F(InputListsE2e, AnArgumentErrorComesBeforeAFailedWriteOfTheInputsBeforeIt) {
  // "unprocessed" may not grow past a few KiB: writing the list fails long before its end.
  std::vector<std::string> words{
      "sh",   "-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", fanrun_binary(), "-j", "0",
      "echo", ":::"};
  // These inputs need 53890 bytes, far more than the limit allows.
  for (int i = 0; i < 5000; ++i) words.push_back("input-" + std::to_string(i));
  auto r = run_command(words, options_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fanrun: parsing error: unable to write"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;

  // The same list now ends in a bad argument, whose error must replace the write error. The word
  // after it is bad too, but only the first one is reported.
  words.push_back("bad\nargument");
  words.push_back("never looked at\n");
  r = run_command(words, options_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fanrun: parsing error: invalid argument: bad\nargument\n");
  EXPECT_EQ(r.out, hint);
  EXPECT_EQ(unprocessed(), "");
}

}  // namespace
}  // namespace fanrun::test
