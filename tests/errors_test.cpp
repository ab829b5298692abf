// The texts of the error values and the two reports that print them.

#include "arguments/errors.hpp"
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/streams.hpp"

namespace fanrun {
namespace {

// Checks the exact wording of the file, token and parse errors, then the two reports that print
// them. `text_of` is called directly on each kind of error; parse errors may wrap token or file
// errors, and token errors may wrap system errors, so the expected texts build on one another. The
// reports write to the process's own standard error, so they are run in child processes.
const std::string path = "/data/dir/file name.txt";
const std::string quoted = "\"/data/dir/file name.txt\"";

// Takes the description from the C library and fixes only the suffix, where 2 is the value of
// ENOENT on Linux.
std::string enoent_text() { return std::string(std::strerror(ENOENT)) + " (os error 2)"; }

TEST(ErrorText, EveryFileErr) {
  const SysError e = SysError::from_errno(ENOENT);
  struct Case {
    FileErr error;
    std::string text;
  };
  // These kinds share one shape: a prefix, the path in double quotes, a colon and the system
  // error. Only the prefix differs, so the table holds nothing else.
  const std::vector<Case> cases = {
      {{FileErr::CreateDirectory{path, e}}, "unable to create directory: "},
      {{FileErr::ReadDirectory{path, e}}, "unable to read directory: "},
      {{FileErr::CreateFile{path, e}}, "unable to create file: "},
      {{FileErr::Open{path, e}}, "unable to open file: "},
      {{FileErr::Read{path, e}}, "unable to read file: "},
      {{FileErr::Remove{path, e}}, "unable to remove file: "},
      {{FileErr::Write{path, e}}, "unable to write to file: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.error), c.text + quoted + ": " + enoent_text());
  }
  // This kind carries neither a path nor a system error, so it stands outside the table.
  EXPECT_EQ(text_of(FileErr{FileErr::Path{}}), "unable to obtain input paths");
}

TEST(ErrorText, SystemErrorWithoutANumberShowsItsDescriptionAlone) {
  EXPECT_EQ(text_of(FileErr{FileErr::Read{path, SysError::invalid_utf8()}}),
            "unable to read file: " + quoted + ": stream did not contain valid UTF-8");
}

// An input failure names no file, only the system error, with or without a number.
TEST(ErrorText, EveryTokenErr) {
  EXPECT_EQ(text_of(TokenErr{TokenErr::Io{SysError::from_errno(ENOENT)}}),
            "unable to obtain Nth input: " + enoent_text());
  EXPECT_EQ(text_of(TokenErr{TokenErr::Io{SysError::invalid_utf8()}}),
            "unable to obtain Nth input: stream did not contain valid UTF-8");
  EXPECT_EQ(text_of(TokenErr{TokenErr::OutOfBounds{}}), "input token out of bounds");
}

TEST(ErrorText, EveryParseErr) {
  struct Case {
    ParseErr error;
    std::string text;
  };
  // `File` and `BadToken` add no prefix of their own: the text is exactly that of the error
  // inside.
  const std::vector<Case> cases = {
      {{ParseErr::File{FileErr{FileErr::Open{"missing", SysError::from_errno(ENOENT)}}}},
       "unable to open file: \"missing\": " + enoent_text()},
      {{ParseErr::File{FileErr{FileErr::Path{}}}}, "unable to obtain input paths"},
      {{ParseErr::JobsNaN{"4x"}}, "jobs parameter, '4x', is not a number."},
      // The value and the argument are shown unchanged: no quoting, no escaping.
      {{ParseErr::JobsNaN{"a'b\"\t%"}}, "jobs parameter, 'a'b\"\t%', is not a number."},
      {{ParseErr::JobsNaN{""}}, "jobs parameter, '', is not a number."},
      {{ParseErr::JobsNoValue{}}, "no jobs parameter was defined."},
      {{ParseErr::InvalidArgument{"--bogus"}}, "invalid argument: --bogus"},
      {{ParseErr::InvalidArgument{"-\"\\"}}, "invalid argument: -\"\\"},
      {{ParseErr::NoArguments{}}, "no input arguments were given."},
      {{ParseErr::BadToken{TokenErr{TokenErr::OutOfBounds{}}}}, "input token out of bounds"},
      {{ParseErr::BadToken{TokenErr{TokenErr::Io{SysError::from_errno(EIO)}}}},
       "unable to obtain Nth input: " + std::string(std::strerror(EIO)) + " (os error 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.error), c.text);
}

// The reports write to the process's own standard error, so they run in a child.
TEST(ErrorReports, InitErrorHasItsPrefixAndNoLineFeed) {
  // The "|next" written through the same guard shows that the report ends without a line feed and
  // leaves the lock usable. `_Exit` runs no destructors or exit handlers, so the text must already
  // have been written by then. Status 7 shows that the child got past the report.
  EXPECT_EXIT(
      {
        Stream::Guard guard = standard_error().lock();
        report_init_error(FileErr{FileErr::Path{}}, guard);
        guard.write("|next");
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7),
      "^fanrun: initialization error: I/O error: unable to obtain input paths\\|next$");
}

TEST(ErrorReports, ParseErrorEndsWithStatusOne) {
  // The report ends the process itself; if it returned, the check would fail. Only standard error
  // is matched here, so the hint on standard output plays no part.
  EXPECT_EXIT(report_parse_error(ParseErr{ParseErr::JobsNaN{"4v"}}), ::testing::ExitedWithCode(1),
              "^fanrun: parsing error: jobs parameter, '4v', is not a number.\n$");
}

}  // namespace
}  // namespace fanrun
