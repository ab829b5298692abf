/*
 * Reads files of lines back through InputIterator and compares what comes out with what was
 * written. create takes an open descriptor, a path for error reports and the number of inputs;
 * next() then yields a string, End or ReadFailure. drain writes the file, walks it to the end and
 * checks the job ids on the way, and expect_round_trip builds on it for lists of lines that must
 * return unchanged. Many of the line lengths are chosen around the block size of 8192 bytes.
 */
#include "arguments/iterator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

// The file must exist before this call. The result can already be an error, because a failure to
// read the first block shows up in create.
std::expected<InputIterator, FileErr> iterator_over(const fs::path& path, std::uint64_t total) {
  return InputIterator::create(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path.string(),
                               total);
}

// The last line gets its line feed too; without one it would not count as an input.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content.append(line).push_back('\n');
  return content;
}

// A temporary "unprocessed" that the test writes itself.
class Iterator : public ::testing::Test {
 protected:
  // Declared before unprocessed, whose initializer uses it.
  TempDir home_dir;
  fs::path unprocessed = home_dir.data_dir() / "unprocessed";

  void SetUp() override { fs::create_directories(home_dir.data_dir()); }

  // Every input handed out until the end; each job id checked against its position.
  std::vector<std::string> drain(const std::string& content, std::uint64_t total) {
    write_file(unprocessed, content);
    auto it = iterator_over(unprocessed, total);
    if (!it) {
      ADD_FAILURE() << "create failed";
      return {};
    }
    EXPECT_EQ(it->total(), total);
    std::vector<std::string> inputs;
    // With <= the loop makes one call more than total, which is where End is expected. An iterator
    // that never ends is stopped after total + 1 inputs.
    while (inputs.size() <= total) {
      // curr() is read before next(), as it must name the input about to be handed out.
      EXPECT_EQ(it->curr(), inputs.size());
      InputIterator::Step step = it->next();
      if (std::holds_alternative<InputIterator::End>(step)) break;
      if (std::holds_alternative<InputIterator::ReadFailure>(step)) {
        ADD_FAILURE() << "read failure";
        break;
      }
      inputs.push_back(std::get<std::string>(std::move(step)));
    }
    // The end is for good.
    EXPECT_TRUE(std::holds_alternative<InputIterator::End>(it->next()));
    EXPECT_TRUE(std::holds_alternative<InputIterator::End>(it->next()));
    return inputs;
  }

  void expect_round_trip(const std::vector<std::string>& lines) {
    std::vector<std::string> inputs = drain(join_lines(lines), lines.size());
    // Stops here on a wrong count, since the loop below indexes inputs by the positions of lines.
    ASSERT_EQ(inputs.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(inputs[i], lines[i]) << "input " << i << " of length " << lines[i].size();
    }
  }
};

TEST_F(Iterator, HandsOutTheFirstTotalLinesAsTheyAre) {
  // The split literals keep the "b" from being read as a further hex digit of the escape before
  // it. The bytes e2 82 are a cut-off sequence and become a single U+FFFD.
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t total;
    std::vector<std::string> expected;
  } cases[] = {
      {"no inputs", "", 0, {}},
      {"a, empty, b", "a\n\nb\n", 3, {"a", "", "b"}},
      {"carriage return kept", "x\r\n\r\n", 2, {"x\r", "\r"}},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b\xe2\x82\n\xc3\xa9\n",
       2,
       {"a\xef\xbf\xbd"
        "b\xef\xbf\xbd",
        "\xc3\xa9"}},
      {"total smaller than the file", "a\nb\nc\n", 2, {"a", "b"}},
      {"total 0 over a non-empty file", "a\n", 0, {}},
      {"file shorter than total", "a\nb\n", 5, {"a", "b"}},
      {"a last line without line feed is no line", "a\nb", 2, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(c.content, c.total), c.expected);
  }
}

TEST_F(Iterator, LinesAtBlockBoundariesComeOutWhole) {
  SCOPED_TRACE("a line straddling two blocks");
  // The first line takes 8001 bytes with its line feed, so 191 bytes of the second fall in the
  // first block and 809 in the next.
  expect_round_trip({std::string(8000, 'x'), std::string(1000, 'y'), "z"});
  SCOPED_TRACE("a block ending exactly at a line feed");
  // 8191 bytes and the line feed make exactly 8192.
  expect_round_trip({std::string(8191, 'a'), "next", "last"});
  SCOPED_TRACE("an empty line at a block start, then a line filling a block");
  // The empty line is the first byte of the second block, so the next line, which needs a full
  // 8192 bytes, starts one byte in.
  expect_round_trip({std::string(8191, 'a'), "", std::string(8191, 'b'), "end"});
}

TEST_F(Iterator, ALineLongerThanABlockComesOutWhole) {
  // The repeating alphabet makes a lost or shifted piece visible, which a run of one letter could
  // hide.
  std::string longest;
  for (int i = 0; i < 100000; ++i) longest.push_back(static_cast<char>('a' + i % 26));
  std::vector<std::string> lines = {"first", longest, std::string(20000, 'L'), "short"};
  // Short lines after the long ones, across several blocks again.
  for (int i = 0; i < 3000; ++i) lines.push_back("after-" + std::to_string(i));
  lines.push_back(std::string(8192, 'M'));  // one byte more than a block holds with its line feed
  lines.push_back("done");
  expect_round_trip(lines);
}

TEST_F(Iterator, ABlockWithMoreLinesThanTheTableHoldsIsCut) {
  SCOPED_TRACE("10 000 one-byte inputs");
  std::vector<std::string> lines;
  // Each input takes two bytes, so 4096 of them fit in a block; the empty inputs below take one
  // byte each, which makes 8192.
  for (int i = 0; i < 10000; ++i) lines.push_back(std::string(1, static_cast<char>('0' + i % 10)));
  expect_round_trip(lines);
  SCOPED_TRACE("10 000 empty inputs");
  expect_round_trip(std::vector<std::string>(10000, ""));
}

TEST_F(Iterator, LinesOfMixedLengthsSurviveEveryBoundary) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    int k = kind(random);
    // About half the lines have 0 to 3 bytes, four in ten have up to 299, and one in ten has up to
    // 19999, which can exceed two blocks.
    std::size_t length = k < 5   ? static_cast<std::size_t>(random() % 4)
                         : k < 9 ? static_cast<std::size_t>(random() % 300)
                                 : static_cast<std::size_t>(random() % 20000);
    std::string line(length, ' ');
    // Gives characters from '!' to 'z', so no line contains a line feed or a byte that would be
    // replaced.
    for (char& c : line) c = static_cast<char>('!' + random() % 90);
    lines.push_back(line);
  }
  expect_round_trip(lines);
}

TEST_F(Iterator, AFileThatCannotBeReadFailsOnTheFirstBlock) {
  // A directory can be opened read-only, but reading it fails with EISDIR, so the error comes from
  // the read and not from the open.
  fs::create_directory(unprocessed);
  auto it = iterator_over(unprocessed, 1);
  ASSERT_FALSE(it);
  const auto* read = std::get_if<FileErr::Read>(&it.error().value);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->path, unprocessed.string());
  EXPECT_EQ(read->error, SysError::from_errno(EISDIR));
}

}  // namespace
}  // namespace fanrun::test
