// Args::parse in process: HOME points at a temporary directory and standard input is replaced
// for the length of each test, so the bytes of "unprocessed" and the Args fields can be checked.

#include "arguments/args.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home_env.hpp"
#include "other_user.hpp"
#include "support.hpp"

namespace fanrun {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Puts a file (or nothing: a closed descriptor) on descriptor 0 and gives the old one back.
class StandardInput {
 public:
  // Duplicates descriptor 0 before touching it, so the original stays open under `saved_` while
  // the test runs and the destructor can put it back.
  explicit StandardInput(const std::optional<std::filesystem::path>& source)
      : saved_(::dup(STDIN_FILENO)) {
    if (source) {
      int fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
      ::dup2(fd, STDIN_FILENO);
      ::close(fd);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  ~StandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore descriptor 0 and close `saved_` a second time.
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

 private:
  int saved_;
};

// Gives each test a fresh home with an empty "unprocessed" and one known line on standard input,
// so a test that falls back on standard input is recognizable by its result.
class ParseWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.data_dir());
    write_file(home_.data_dir() / "unprocessed", "");
    stdin_text("from standard input\n");
  }

  // What standard input will hold when parse reads it.
  void stdin_text(const std::string& text) { write_file(stdin_path_, text); }

  std::string file(const std::string& name, const std::string& content) {
    auto path = files_.path() / name;
    write_file(path, content);
    return path.string();
  }

  // `input` lives until the result has been built, so the real standard input is back before the
  // caller looks at the iterator.
  std::expected<InputIterator, ParseErr> parse(std::vector<std::string> words) {
    StandardInput input(stdin_path_);
    return parse_words(std::move(words));
  }

  // Parses with descriptor 0 as the caller left it.
  std::expected<InputIterator, ParseErr> parse_words(std::vector<std::string> words) {
    // The first element stands for the program name. The others point into `words`, which must
    // stay alive and unchanged until args_.parse returns.
    std::vector<const char*> argv{"fanrun"};
    for (const auto& word : words) argv.push_back(word.c_str());
    return args_.parse(argv);
  }

  std::string unprocessed() const { return read_file(home_.data_dir() / "unprocessed"); }

  Args args_;
  TempDir home_;
  TempDir files_;
  std::filesystem::path stdin_path_ = files_.path() / "stdin";
  // Declared after `home_`, whose path it takes, so it is also destroyed before that directory
  // object.
  test::HomeEnv home_env_{home_.str()};
};

Token text(std::string s) { return Token{Token::Text{std::move(s)}}; }

// Each row gives the words, the exact bytes of "unprocessed" and the resulting fields. Separate
// lists multiply with the last one changing fastest (a, b and c, d give "a c", "a d", "b c", "b
// d"), while ":::+" lengthens the list before it. A list without items drops out. In the "{1}
// {#^}" row, {1} becomes the first input line, "a 1", and {#^} the number of inputs, 3 × 2 = 6.
TEST_F(ParseWalk, WalkTable) {
  struct Case {
    std::vector<std::string> words;
    std::string unprocessed;
    bool inputs_are_commands;
    std::vector<Token> tokens;
  };
  const std::string stdin_line = "from standard input\n";
  const Case cases[] = {
      {{"echo", ":::", "a", "b", "c"}, "a\nb\nc\n", false, {text("echo")}},
      {{":::", "echo 1", "echo 2"}, "echo 1\necho 2\n", true, {}},
      {{"-v", ":::", "x"}, "x\n", true, {}},
      {{"echo", ":::", "a", "b", ":::", "c", "d"}, "a c\na d\nb c\nb d\n", false, {text("echo")}},
      {{"echo", ":::", "a", ":::+", "b", ":::", "c"}, "a c\nb c\n", false, {text("echo")}},
      {{"echo", ":::", "a", "b", ":::"}, "a\nb\n", false, {text("echo")}},
      {{"echo", ":::", "a", ":::", ":::", "b"}, "a b\n", false, {text("echo")}},
      {{"echo"}, stdin_line, false, {text("echo")}},
      {{"echo", ":::"}, stdin_line, false, {text("echo")}},
      // ":::+" in the options state is a command word.
      {{":::+", "a"}, stdin_line, false, {text(":::+ a")}},
      {{"::::+", "a"}, stdin_line, false, {text("::::+ a")}},
      {{"", ":::", "x"}, "x\n", false, {}},
      {{"echo", ":::", "-v", ""}, "-v\n\n", false, {text("echo")}},
      {{"echo", "a b", "-v", ":::", "x"}, "x\n", false, {text("echo a b -v")}},
      {{"echo", "{1} {#^}", ":::", "a", "b", "c", ":::", "1", "2"},
       "a 1\na 2\nb 1\nb 2\nc 1\nc 2\n",
       false,
       {text("echo "), text("a 1"), text(" "), text("6")}},
      // Three lists, and the inputs themselves as commands.
      {{":::", "x", "y", ":::", "1", ":::", "p", "q"}, "x 1 p\nx 1 q\ny 1 p\ny 1 q\n", true, {}},
      {{":::", "echo", ":::", "a", "b"}, "echo a\necho b\n", true, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The marks around each word keep an empty word visible in the trace.
    for (const auto& w : c.words) shown += "«" + w + "» ";
    SCOPED_TRACE(shown);
    // Parsing fills the fixture's Args in place, so without a fresh one the flags and tokens of
    // the previous row would carry over.
    args_ = Args{};
    auto result = parse(c.words);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(unprocessed(), c.unprocessed);
    EXPECT_EQ(args_.inputs_are_commands, c.inputs_are_commands);
    EXPECT_EQ(args_.tokens, c.tokens);
    EXPECT_EQ(args_.ninputs, 0u);  // main sets it, never parse
  }
}

// The options leave no command word before ":::", so the inputs are still taken as commands. Here
// -u is what turns `grouped` off.
TEST_F(ParseWalk, OptionsBeforeTheModeToken) {
  ASSERT_TRUE(parse({"-v", "-j", "3", "-u", ":::", "x"}).has_value());
  EXPECT_TRUE(args_.inputs_are_commands);
  EXPECT_TRUE(args_.verbose);
  EXPECT_FALSE(args_.grouped);
  EXPECT_EQ(args_.ncores, 3u);
  EXPECT_EQ(unprocessed(), "x\n");
}

TEST_F(ParseWalk, InputFiles) {
  // A carriage return is dropped only in front of a line feed: "x\r\n" gives "x", but the
  // unterminated "z\r" keeps its own and comes out as "z\r\n".
  std::string crlf = file("crlf", "x\r\ny\n");
  std::string last_cr = file("last-cr", "z\r");
  // Only the middle line is invalid; it is left out and its neighbours stay.
  std::string bad_utf8 = file("bad", "good 1\nbad \xff\xfe line\ngood 2\n");
  std::string empty = file("empty", "");
  // The blank line counts as an input, and so does the last line without a line feed.
  std::string lines = file("lines", "one\n\nthree");

  struct Case {
    std::vector<std::string> words;
    std::string unprocessed;
    bool inputs_are_commands;
  };
  // Several files after one "::::", or after "::::+", form a single list, whereas a second "::::"
  // starts a new one to combine with. An empty file leaves no list, so standard input is read
  // instead.
  const Case cases[] = {
      {{"echo", "::::", crlf}, "x\ny\n", false},
      {{"echo", "::::", last_cr}, "z\r\n", false},
      {{"echo", "::::", bad_utf8}, "good 1\ngood 2\n", false},
      {{"echo", "::::", empty}, "from standard input\n", false},
      {{"echo", "::::", lines}, "one\n\nthree\n", false},
      {{"::::", crlf}, "x\ny\n", true},
      {{"echo", "::::", crlf, empty, last_cr}, "x\ny\nz\r\n", false},
      {{"echo", "::::", crlf, "::::", last_cr}, "x z\r\ny z\r\n", false},
      {{"echo", "::::", crlf, "::::+", last_cr}, "x\ny\nz\r\n", false},
      {{"echo", ":::", "a", "::::+", crlf, ":::", "1"}, "a 1\nx 1\ny 1\n", false},
      {{"echo", "::::", crlf, ":::", "-v"}, "x -v\ny -v\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    args_ = Args{};
    ASSERT_TRUE(parse(c.words).has_value());
    EXPECT_EQ(unprocessed(), c.unprocessed);
    EXPECT_EQ(args_.inputs_are_commands, c.inputs_are_commands);
  }
}

// Five lines go in and the invalid one is skipped. The blank line and the unterminated "last\r"
// count, so {#^} becomes 4.
TEST_F(ParseWalk, StandardInputLinesAreCutLikeAFile) {
  stdin_text("a\r\nb\n\n\xc0\xafnot utf-8\nlast\r");
  ASSERT_TRUE(parse({"echo {#^}"}).has_value());
  EXPECT_EQ(unprocessed(), "a\nb\n\nlast\r\n");
  EXPECT_EQ(args_.tokens, (std::vector<Token>{text("echo "), text("4")}));
}

TEST_F(ParseWalk, ClosedStandardInputIsEmpty) {
  // Goes with parse_words below, since parse would put the fixture's file on descriptor 0 again.
  StandardInput closed(std::nullopt);
  // The iterator may take the free descriptor 0: it must go before standard input comes back.
  auto result = parse_words({"echo", ":::"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->total(), 0u);
  EXPECT_EQ(unprocessed(), "");
  result = std::unexpected(ParseErr{ParseErr::NoArguments{}});
}

// The total counts combinations rather than words: 3 × 2 = 6.
TEST_F(ParseWalk, IteratorTotalIsTheInputCount) {
  auto result = parse({"echo", ":::", "a", "b", "c", ":::", "1", "2"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->total(), 6u);
}

TEST_F(ParseWalk, EarlierContentOfUnprocessedIsDropped) {
  write_file(home_.data_dir() / "unprocessed", "stale 1\nstale 2\n");
  ASSERT_TRUE(parse({"echo", ":::", "fresh"}).has_value());
  EXPECT_EQ(unprocessed(), "fresh\n");
}

// EXPECT_FALSE records a failure but does not stop, and error() may not be called on a result that
// holds a value. An unexpected success therefore yields a default ParseErr, and the caller's own
// checks go on.
ParseErr error_of(const std::expected<InputIterator, ParseErr>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? ParseErr{} : result.error();
}

// The file under the name may be another run's inputs: when no new file can be put in its
// place, the run ends with the open error instead of emptying and sharing it.
TEST_F(ParseWalk, AnUnprocessedThatCannotBeReplacedIsAnErrorAndKeepsItsContent) {
  TempDir home;
  test::HomeEnv env(home.str());
  const std::filesystem::path data = home.data_dir();
  // Permission bits do not hold back a privileged user, so as root the parse would succeed and the
  // expected EACCES would not appear.
  test::without_privileges(home, [&] {
    std::filesystem::create_directories(data);
    write_file(data / "unprocessed", "another run's input\n");
    // With 0500 the names can still be reached but no entry can be added or replaced. The file
    // itself keeps its own permissions.
    std::filesystem::permissions(data, std::filesystem::perms(0500));
    ParseErr error = error_of(parse_words({"echo", ":::", "fresh"}));
    // Given back before the checks, because a failing ASSERT leaves the lambda at once and would
    // otherwise leave behind a directory whose entries cannot be removed.
    std::filesystem::permissions(data, std::filesystem::perms(0700));
    auto* file_error = std::get_if<ParseErr::File>(&error.value);
    ASSERT_NE(file_error, nullptr);
    auto* open = std::get_if<FileErr::Open>(&file_error->error.value);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->path, (data / "unprocessed").string());
    EXPECT_EQ(open->error, SysError::from_errno(EACCES));
    EXPECT_EQ(read_file(data / "unprocessed"), "another run's input\n");
  });
}

TEST_F(ParseWalk, NoArguments) {
  EXPECT_TRUE(std::holds_alternative<ParseErr::NoArguments>(error_of(parse({})).value));
}

TEST_F(ParseWalk, MissingInputFileEndsParsingBeforeAnyWrite) {
  std::string missing = (files_.path() / "missing").string();
  // The missing file stands between two good lists, so a valid list ahead of it must not leave
  // anything in "unprocessed".
  ParseErr error = error_of(parse({"echo", ":::", "a", "::::", missing, ":::", "b"}));
  auto* file_error = std::get_if<ParseErr::File>(&error.value);
  ASSERT_NE(file_error, nullptr);
  auto* open = std::get_if<FileErr::Open>(&file_error->error.value);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->path, missing);
  EXPECT_EQ(open->error, SysError::from_errno(ENOENT));
  EXPECT_EQ(unprocessed(), "");
}

TEST_F(ParseWalk, ReadErrorEndsParsingNamingTheSource) {
  // Reading a directory fails with EISDIR after the open succeeds.
  std::string directory = files_.str();
  ParseErr error = error_of(parse({"echo", "::::", directory}));
  auto* file_error = std::get_if<ParseErr::File>(&error.value);
  ASSERT_NE(file_error, nullptr);
  auto* read = std::get_if<FileErr::Read>(&file_error->error.value);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->path, directory);
  EXPECT_EQ(read->error, SysError::from_errno(EISDIR));

  // Now descriptor 0 itself is a directory. The error must name "standard input", not the path
  // behind the descriptor.
  stdin_path_ = files_.path();
  error = error_of(parse({"echo"}));
  file_error = std::get_if<ParseErr::File>(&error.value);
  ASSERT_NE(file_error, nullptr);
  read = std::get_if<FileErr::Read>(&file_error->error.value);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->path, "standard input");
  EXPECT_EQ(read->error, SysError::from_errno(EISDIR));
}

// Returns an empty string after a recorded failure when the error is of another kind, so the
// comparison in the caller fails as well instead of reading through a null pointer.
std::string invalid_argument_of(const ParseErr& error) {
  auto* invalid = std::get_if<ParseErr::InvalidArgument>(&error.value);
  EXPECT_NE(invalid, nullptr);
  return invalid ? invalid->argument : std::string();
}

TEST_F(ParseWalk, AFailureLeavesUnprocessedEmptyAfterASingleListWasWritten) {
  // Each list is longer than the write buffer, so part of it has reached the file already.
  std::vector<std::string> many{"echo", ":::"};
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    many.push_back("input-" + std::to_string(i));
    // `lines` mirrors the arguments, one per line, 31,890 bytes in all. It serves both as the
    // content of the big file and as the expected output.
    lines += many.back() + "\n";
  }
  std::string big = file("big", lines);
  std::string missing = (files_.path() / "missing").string();
  struct Case {
    std::vector<std::string> words;
    std::string what;
  };
  std::vector<Case> cases{
      {many, "line feed"},
      {many, "not UTF-8"},
      {{"echo", "::::", big, missing}, "missing file"},
      {{"echo", "::::", big, files_.str()}, "unreadable file"},
      {{"::::", big, big, missing}, "missing file, inputs as commands"},
  };
  // Added to the rows' own copies of `many`, so the bad argument comes after 3000 good ones.
  cases[0].words.push_back("x\ny");
  cases[1].words.push_back("\xff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse(c.words).has_value());
    EXPECT_EQ(unprocessed(), "");
  }
  // The same big file twice, without the failing source, must succeed. This shows that the rows
  // above fail because of their last source and not because of their size.
  ASSERT_TRUE(parse({"echo", "::::", big, big}).has_value());
  // Compares inside EXPECT_TRUE so that a mismatch does not print both texts of 63,780 bytes.
  EXPECT_TRUE(unprocessed() == lines + lines);
}

// "unprocessed" holds one input per line, so "b\nc" would come back as two inputs. The rule holds
// for single lists, combined lists and inputs used as commands.
TEST_F(ParseWalk, LineFeedInAnInputIsRejected) {
  EXPECT_EQ(invalid_argument_of(error_of(parse({"echo", ":::", "a", "b\nc"}))), "b\nc");
  EXPECT_EQ(invalid_argument_of(error_of(parse({"echo", ":::", "a", ":::", "x\n"}))), "x\n");
  EXPECT_EQ(invalid_argument_of(error_of(parse({":::", "echo 1\necho 2"}))), "echo 1\necho 2");
  // A command word may hold one: the shell gets it as written.
  ASSERT_TRUE(parse({"echo a\necho", ":::", "b"}).has_value());
  EXPECT_EQ(args_.tokens, std::vector<Token>{text("echo a\necho")});
}

TEST_F(ParseWalk, ArgumentsThatAreNotUtf8AreRejected) {
  // The literal is split because "\xffb" would be read as one longer hex escape. The reported
  // argument shows U+FFFD in place of the invalid bytes.
  EXPECT_EQ(invalid_argument_of(error_of(parse({"echo", ":::",
                                                "a\xff"
                                                "b"}))),
            "a\uFFFDb");
  // The two bytes of the cut-off sequence become one U+FFFD, not two.
  EXPECT_EQ(invalid_argument_of(error_of(parse({"ec\xe2\x82ho", ":::", "a"}))), "ec\uFFFDho");
  // A file name is checked too: the error is about the argument, not about a file that cannot be
  // opened.
  EXPECT_EQ(invalid_argument_of(error_of(parse({"echo", "::::", "\xc0"}))), "\uFFFD");
  EXPECT_EQ(unprocessed(), "");
}

TEST_F(ParseWalk, ProductBeyond64BitsIsAParseError) {
  // Five lists of 10 000 items: 10^20 combinations.
  std::vector<std::string> words{"echo"};
  // 10^20 exceeds the 64-bit maximum of about 1.8 × 10^19; four such lists, 10^16, would still
  // fit.
  for (int list = 0; list < 5; ++list) {
    words.push_back(":::");
    for (int item = 0; item < 10000; ++item) words.push_back(std::to_string(item));
  }
  std::string argument = invalid_argument_of(error_of(parse(words)));
  EXPECT_NE(argument.find("combinations"), std::string::npos);
  EXPECT_EQ(unprocessed(), "");
}

// There are two inputs, so {3} asks for one that does not exist. Unlike the failures above, this
// one leaves the inputs in "unprocessed", because the tokens are examined after the file is
// written.
TEST_F(ParseWalk, BadTokenAfterTheInputsAreWritten) {
  ParseErr error = error_of(parse({"echo {3}", ":::", "a", "b"}));
  auto* bad = std::get_if<ParseErr::BadToken>(&error.value);
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(std::holds_alternative<TokenErr::OutOfBounds>(bad->error.value));
  EXPECT_EQ(unprocessed(), "a\nb\n");
}

}  // namespace
}  // namespace fanrun
