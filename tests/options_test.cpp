// Job counts, single options, and the option state of Args::parse up to its first error.

#include "arguments/options.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arguments/args.hpp"
#include "arguments/jobs.hpp"
#include "support.hpp"

namespace fanrun {
namespace {

// 18446744073709551615, the largest job count that can be given.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// The same variant and the same text: the text carries the payload.
void expect_error(const ParseErr& actual, const ParseErr& expected) {
  EXPECT_EQ(actual.value.index(), expected.value.index()) << text_of(actual);
  EXPECT_EQ(text_of(actual), text_of(expected));
}

// JobsNaN is expected to carry the whole value as it was given, not just the part that is wrong.
ParseErr nan(std::string value) { return ParseErr{ParseErr::JobsNaN{std::move(value)}}; }
ParseErr invalid(std::string argument) {
  return ParseErr{ParseErr::InvalidArgument{std::move(argument)}};
}

TEST(JobsParse, AcceptsNumbersAndPercentagesOfTheOnlineProcessors) {
  // The expected counts are computed from this machine's processor count, so the test holds on any
  // machine.
  const std::uint64_t cpus = online_cpu_count();
  struct Case {
    std::string value;
    std::uint64_t count;
  };
  // A percentage is multiplied first and then divided, rounding down: with 6 processors, 33% is
  // 198 / 100 = 1 and 10% is 60 / 100 = 0. A count of 0 is a valid result.
  const std::vector<Case> cases = {
      {"12", 12},
      {"+3", 3},
      {"007", 7},
      {"0", 0},
      {"0%", 0},
      {"+0%", 0},
      {"18446744073709551615", max_u64},
      {"50%", cpus * 50 / 100},
      {"150%", cpus * 150 / 100},
      {"33%", cpus * 33 / 100},
      {"10%", cpus * 10 / 100},
      {"100%", cpus},
      // The largest percentage whose product still fits.
      {std::to_string(max_u64 / cpus) + "%", max_u64 / cpus * cpus / 100},
  };
  for (const auto& c : cases) {
    auto count = jobs::parse(c.value);
    // The message is built only when the check fails, so error() is read only when there is an
    // error.
    ASSERT_TRUE(count.has_value()) << c.value << ": " << text_of(count.error());
    EXPECT_EQ(*count, c.count) << c.value;
  }
}

TEST(JobsParse, RejectsEverythingElseCarryingTheWholeValue) {
  // Needed for the smallest percentage that overflows. With 8 processors it is
  // 2305843009213693952%, whose product with 8 is exactly 2^64.
  const std::uint64_t cpus = online_cpu_count();
  // Spaces are not trimmed, a minus is refused even before 0, at most one plus may lead, and only
  // ASCII digits count, so the full-width digit is refused.
  const std::vector<std::string> values = {
      "",
      "%",
      "+",
      "+%",
      "-1",
      "-0",
      " 4",
      "4 ",
      "5%%",
      "%5",
      "1.5",
      "4v",
      "v",
      "0x10",
      "1_000",
      "++1",
      "１",
      "18446744073709551616",
      "99999999999999999999999",
      "18446744073709551616%",
      // A percentage whose product with the processor count does not fit in 64 bits; with one
      // processor, that is a percentage that does not fit itself.
      cpus > 1 ? std::to_string(max_u64 / cpus + 1) + "%" : "18446744073709551616%",
  };
  for (const auto& value : values) {
    auto count = jobs::parse(value);
    // As above, *count is read only when the check fails and there is a value to show.
    ASSERT_FALSE(count.has_value()) << "«" << value << "» gave " << *count;
    expect_error(count.error(), nan(value));
  }
}

// Runs apply_option over `arguments` (after a program name) until the first argument that
// does not begin with "-", as the walk does.
std::expected<Args, ParseErr> apply_all(std::vector<const char*> arguments) {
  // Puts the program name in slot 0, as in a real argument vector, which is why the walk starts at
  // index 1.
  arguments.insert(arguments.begin(), "fanrun");
  std::span<const char* const> argv(arguments);
  Args args;
  // A marker that differs from the counts the cases set, so a test can tell that no job count was
  // applied.
  args.ncores = 99;
  std::size_t index = 1;
  // An empty argument also ends the loop, since its first character is the terminator. The value
  // of a job option is not examined here, because the returned index already lies past it.
  while (index < argv.size() && argv[index][0] == '-') {
    auto next = apply_option(args, argv, index);
    if (!next) return std::unexpected(std::move(next.error()));
    // Without progress the loop would apply the same option again.
    EXPECT_GT(*next, index);
    index = *next;
  }
  return args;
}

TEST(ApplyOption, SwitchesShortLongAndGrouped) {
  // One argument sets three switches; u clears grouped and n clears uses_shell, both of which
  // start out true.
  auto args = apply_all({"-vun"});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->verbose);
  EXPECT_FALSE(args->grouped);
  EXPECT_FALSE(args->uses_shell);
  EXPECT_FALSE(args->quiet);
  EXPECT_EQ(args->ncores, 99u);

  // The assignment replaces the whole state with that of a fresh Args, so nothing carries over
  // from the group above.
  args = apply_all({"--quiet", "--verbose", "--ungroup", "--no-shell"});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->quiet);
  EXPECT_TRUE(args->verbose);
  EXPECT_FALSE(args->grouped);
  EXPECT_FALSE(args->uses_shell);

  // A switch set twice stays set.
  args = apply_all({"-q", "-qq"});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->quiet);
  EXPECT_TRUE(args->grouped);
  EXPECT_TRUE(args->uses_shell);
  EXPECT_FALSE(args->verbose);
}

TEST(ApplyOption, JobCountFromEveryForm) {
  struct Case {
    std::vector<const char*> arguments;
    std::uint64_t ncores;
  };
  // The value may be attached to -j or be the next argument, while --jobs takes it from the next
  // argument.
  const std::vector<Case> cases = {
      {{"-j4"}, 4},
      {{"-j", "4"}, 4},
      {{"--jobs", "4"}, 4},
      {{"-j", "0"}, 0},
      {{"-j0%"}, 0},
      {{"-j", "+3"}, 3},
      {{"-j", "100%"}, online_cpu_count()},
      {{"-j", "2", "-v", "--jobs", "7"}, 7},  // the last job count wins
      {{"-j9", "-j", "1"}, 1},
  };
  for (const auto& c : cases) {
    auto args = apply_all(c.arguments);
    ASSERT_TRUE(args) << c.arguments.front() << ": " << text_of(args.error());
    EXPECT_EQ(args->ncores, c.ncores) << c.arguments.front();
  }
}

TEST(ApplyOption, UsesUpTheNextArgumentAsTheJobsValue) {
  std::vector<const char*> arguments = {"fanrun", "-j", "3", "echo"};
  Args args;
  auto next = apply_option(args, arguments, 1);
  ASSERT_TRUE(next);
  // Index 1 is -j and index 2 its value, so the walk goes on at 3, the command.
  EXPECT_EQ(*next, 3u);
  EXPECT_EQ(args.ncores, 3u);

  arguments = {"fanrun", "-j3", "echo"};
  next = apply_option(args, arguments, 1);
  ASSERT_TRUE(next);
  // With the value attached only one argument is used up, so the command at index 2 comes next.
  EXPECT_EQ(*next, 2u);
}

TEST(ApplyOption, Errors) {
  struct Case {
    std::vector<const char*> arguments;
    ParseErr error;
  };
  // An error names the whole argument, even when one letter of a group is wrong. A job count
  // cannot follow other switches in a group. -j takes whatever comes next as its value, even ":::"
  // or "-v", and a value that is not UTF-8 is an invalid argument and not a bad number.
  const std::vector<Case> cases = {
      {{"-"}, invalid("-")},
      {{"--"}, invalid("--")},
      {{"--jobs=4"}, invalid("--jobs=4")},
      {{"--verb"}, invalid("--verb")},
      {{"--Help"}, invalid("--Help")},
      {{"--verbose="}, invalid("--verbose=")},
      {{"-vj4"}, invalid("-vj4")},
      {{"-V"}, invalid("-V")},
      {{"-v1"}, invalid("-v1")},
      {{"-vx"}, invalid("-vx")},
      {{"-xh"}, invalid("-xh")},
      {{"-v", "--bogus", "-x"}, invalid("--bogus")},
      {{"-j"}, ParseErr{ParseErr::JobsNoValue{}}},
      {{"-v", "--jobs"}, ParseErr{ParseErr::JobsNoValue{}}},
      {{"-j", ":::"}, nan(":::")},
      {{"-j", "-v"}, nan("-v")},
      {{"--jobs", "echo"}, nan("echo")},
      {{"-j", ""}, nan("")},
      {{"-j", "-1"}, nan("-1")},
      {{"-j", "%"}, nan("%")},
      {{"-j", "4x"}, nan("4x")},
      {{"-jv"}, nan("v")},
      {{"-j4v"}, nan("4v")},
      {{"-j", "18446744073709551616"}, nan("18446744073709551616")},
      // Bytes that are not UTF-8, as an option and as the value of one.
      {{"-v\xff"}, invalid("-v\xEF\xBF\xBD")},
      {{"-j", "4\xc3"}, invalid("4\xEF\xBF\xBD")},
      {{"--jobs", "\xe2\x82"}, invalid("\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    auto args = apply_all(c.arguments);
    ASSERT_FALSE(args) << c.arguments.back();
    expect_error(args.error(), c.error);
  }
}

// Args::parse with HOME pointing at a temporary directory. Only argument lists that fail in
// the option state are used here, so nothing reaches the inputs.
class ArgsParse : public ::testing::Test {
 protected:
  // Does not create the data directory, since one test needs it to be missing.
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer from getenv.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home_.str().c_str(), 1);
  }
  // An unset HOME is kept apart from an empty one, so it is unset again and not set to "".
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Has to run before parse in a test that should get past opening "unprocessed".
  void make_data_directory() { std::filesystem::create_directories(home_.data_dir()); }

  // The state is passed by reference so that a test can look at what was applied before the error.
  std::expected<InputIterator, ParseErr> parse(Args& args, std::vector<const char*> argv) {
    return args.parse(std::span<const char* const>(argv));
  }

  test::TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(ArgsParse, ProgramNameAloneIsNoArgumentsAndCreatesUnprocessed) {
  make_data_directory();
  Args args;
  // The file is opened before the arguments are looked at, so even this error leaves an empty
  // "unprocessed" behind.
  auto result = parse(args, {"fanrun"});
  ASSERT_FALSE(result);
  expect_error(result.error(), ParseErr{ParseErr::NoArguments{}});
  auto unprocessed = home_.data_dir() / "unprocessed";
  EXPECT_TRUE(std::filesystem::is_regular_file(unprocessed));
  EXPECT_EQ(std::filesystem::file_size(unprocessed), 0u);
}

// Lines of an earlier run must not be handed out as this run's inputs.
TEST_F(ArgsParse, EmptiesUnprocessedWhenItOpensIt) {
  make_data_directory();
  test::write_file(home_.data_dir() / "unprocessed", "stale\n");
  Args args;
  // The unknown option ends parsing before any input is collected, so the file must have been
  // emptied by the opening itself.
  auto result = parse(args, {"fanrun", "-x"});
  ASSERT_FALSE(result);
  EXPECT_EQ(test::read_file(home_.data_dir() / "unprocessed"), "");
}

TEST_F(ArgsParse, MissingDataDirectoryIsAnOpenErrorBeforeAnythingElse) {
  Args args;
  // These arguments would give NoArguments if the file could be opened, so the open error proves
  // which step comes first.
  auto result = parse(args, {"fanrun"});
  ASSERT_FALSE(result);
  std::string path = (home_.data_dir() / "unprocessed").string();
  expect_error(
      result.error(),
      ParseErr{ParseErr::File{FileErr{FileErr::Open{path, SysError::from_errno(ENOENT)}}}});
}

TEST_F(ArgsParse, OptionsApplyInOrderUntilTheFirstError) {
  make_data_directory();
  Args args;
  // A starting value that -j 2 must replace and that the later -j 7 must not touch.
  args.ncores = 5;
  auto result = parse(args, {"fanrun", "-v", "-j", "2", "--bogus", "-j", "7", "-q"});
  ASSERT_FALSE(result);
  expect_error(result.error(), invalid("--bogus"));
  EXPECT_TRUE(args.verbose);
  EXPECT_EQ(args.ncores, 2u);  // nothing after the error is looked at
  EXPECT_FALSE(args.quiet);
  // Parsing ended among the options, so neither a command nor an input was recorded.
  EXPECT_TRUE(args.tokens.empty());
  EXPECT_EQ(args.ninputs, 0u);
}

TEST_F(ArgsParse, ArgumentThatIsNotUtf8EndsParsing) {
  make_data_directory();
  Args args;
  // Each of the two invalid bytes becomes its own U+FFFD in the error.
  auto result = parse(args, {"fanrun", "-q", "-\xff\xfeu", "-v"});
  ASSERT_FALSE(result);
  expect_error(result.error(), invalid("-\xEF\xBF\xBD\xEF\xBF\xBDu"));
  EXPECT_TRUE(args.quiet);
  // The "u" in the rejected argument must have no effect; applied, it would have cleared grouped.
  EXPECT_TRUE(args.grouped);
  EXPECT_FALSE(args.verbose);
}

}  // namespace
}  // namespace fanrun
