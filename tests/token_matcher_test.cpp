/*
 * Checks the path functions behind the placeholders: a table gives the expected results for each
 * input, and a second test checks that results point into the input instead of at a copy. The
 * basename without extension has no function of its own here, so the table test gets it by
 * chaining two of them.
 */
#include "arguments/token_matcher.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace fanrun {
namespace {

// One input with its expected results. Dots that open the last component start no extension, so
// "x/.b" stays whole, and a dot in a directory name is left alone, as in "a.b/c". Dirname drops
// one slash only: "a//b" gives "a/".
struct Row {
  std::string_view input;
  std::string_view remove_extension;
  std::string_view basename;
  std::string_view dirname;
  std::string_view basename_no_extension;
};

// A '/' or '.' that opens the input counts like any other.
constexpr Row rows[] = {
    {"", "", "", ".", ""},
    {".hidden", ".hidden", ".hidden", ".", ".hidden"},
    {"..", "..", "..", ".", ".."},
    {"...a", "...a", "...a", ".", "...a"},
    {"foo", "foo", "foo", ".", "foo"},
    {"/foo", "/foo", "foo", "/", "foo"},
    {"a/", "a/", "", "a", ""},
    {"a.tar.gz", "a.tar", "a.tar.gz", ".", "a.tar"},
    {"dir/a.b", "dir/a", "a.b", "dir", "a"},
    {"a.b", "a", "a.b", ".", "a"},
    {"a.txt", "a", "a.txt", ".", "a"},
    {"ab.c", "ab", "ab.c", ".", "ab"},
    {"ab.", "ab", "ab.", ".", "ab"},
    {"/a.b", "/a", "a.b", "/", "a"},
    {"x/a.c", "x/a", "a.c", "x", "a"},
    {"x/.b", "x/.b", ".b", "x", ".b"},
    {"a.b/c", "a.b/c", "c", "a.b", "c"},
    {"a/b/c", "a/b/c", "c", "a/b", "c"},
    {"a//b", "a//b", "b", "a/", "b"},
    {"/", "/", "", "/", ""},
    {"//", "//", "", "/", ""},
    {"éa.txt", "éa", "éa.txt", ".", "éa"},
    {"é/x", "é/x", "x", "é", "x"},
    {"é.txt", "é", "é.txt", ".", "é"},
    {"d/é.tar.gz", "d/é.tar", "é.tar.gz", "d", "é.tar"},
};

TEST(TokenMatcher, TransformationTable) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("input: ") + std::string(row.input));
    EXPECT_EQ(token_matcher::remove_extension(row.input), row.remove_extension);
    EXPECT_EQ(token_matcher::basename(row.input), row.basename);
    EXPECT_EQ(token_matcher::dirname(row.input), row.dirname);
    // The extension goes first, then the directories: "d/é.tar.gz" becomes "d/é.tar", then
    // "é.tar".
    EXPECT_EQ(token_matcher::basename(token_matcher::remove_extension(row.input)),
              row.basename_no_extension);
  }
}

TEST(TokenMatcher, ResultsAreViewsIntoTheInput) {
  // The input has both a slash and a dot, so every function has something to cut. A bare name
  // would not do for dirname, whose "." need not occur in the input.
  std::string_view input = "some/dir/file.ext";
  auto inside = [&](std::string_view part) {
    return part.data() >= input.data() && part.data() + part.size() <= input.data() + input.size();
  };
  EXPECT_TRUE(inside(token_matcher::remove_extension(input)));
  EXPECT_TRUE(inside(token_matcher::basename(input)));
  EXPECT_TRUE(inside(token_matcher::dirname(input)));
}

}  // namespace
}  // namespace fanrun
