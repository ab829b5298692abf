/*
 * Checks lossy UTF-8 decoding against a table, and line reading against real file contents. Each
 * table row runs the same bytes through to_lossy and is_valid, so the replaced text and the
 * verdict are checked together. The cutting tests go through read_lines, which drains a reader
 * over a temporary file, while the error test gives the reader a bad descriptor directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/line_reader.hpp"
#include "base/utf8.hpp"
#include "support.hpp"

namespace fanrun {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"", "", true},
      {"plain", "plain", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + R + "b", false},
      {"\xE2\x82", R, false},                          // truncated: one subpart
      {"\xE2\x82x", R + "x", false},
      {"\xF0\x80\x80", R + R + R, false},              // overlong lead: each byte alone
      {"\xED\xA0\x80", R + R + R, false},              // surrogate
      {"\xC0\xAF", R + R, false},
      {"\xF4\x90\x80\x80", R + R + R + R, false},      // above U+10FFFF
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R, false},  // three cut-off sequences
      // Long ASCII runs, checked a word at a time, around what follows them.
      {"0123456789abcdef\xC3\xA9ghijklmnopq", "0123456789abcdef\xC3\xA9ghijklmnopq", true},
      {"01234567\xFF" "89abcdefghijklmn", "01234567" + R + "89abcdefghijklmn", false},
      {"0123456789abcdef\xE2\x82", "0123456789abcdef" + R, false},
  };
  // The number of R in a row is the number of subparts: F1 80 80, E1 80 and C2 are three cut-off
  // sequences, so six bytes become three replacements.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
  }
}

// The loop stops at any status but Line, and the descriptor stays open until the reader has
// finished with it.
std::vector<std::string> read_lines(const std::string& content) {
  test::TempDir dir;
  auto path = dir.path() / "f";
  test::write_file(path, content);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string line;
  SysError error;
  while (reader.next(line, error) == LineReader::Status::Line) lines.push_back(line);
  close(fd);
  return lines;
}

TEST(LineReader, CutsAtLineFeedsAndDropsOneCarriageReturnBeforeThem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_lines(""), V{});
  EXPECT_EQ(read_lines("\n"), V{""});
  EXPECT_EQ(read_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(read_lines("x\r\ny\n"), (V{"x", "y"}));
  EXPECT_EQ(read_lines("a\r\r\n"), V{"a\r"});
  // Without a line feed after it, a carriage return is content and stays.
  EXPECT_EQ(read_lines("z\r"), V{"z\r"});
  std::string long_line(20000, 'q');
  EXPECT_EQ(read_lines("s\n" + long_line + "\nt"), (V{"s", long_line, "t"}));
}

TEST(LineReader, ReadErrorEndsTheSource) {
  // Reading descriptor -1 fails with EBADF. The error is reported once, and the next call gives
  // End, so a caller that keeps asking still stops.
  LineReader reader(-1);
  std::string line;
  SysError error;
  EXPECT_EQ(reader.next(line, error), LineReader::Status::Error);
  EXPECT_EQ(error.code, EBADF);
  EXPECT_EQ(reader.next(line, error), LineReader::Status::End);
}

}  // namespace
}  // namespace fanrun
