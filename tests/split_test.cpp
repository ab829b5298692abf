/*
 * Runs command::split_into_args over a table of command strings and compares each result with the
 * expected argument list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/command.hpp"

namespace fanrun {
namespace {

struct SplitCase {
  std::string command;
  std::vector<std::string> args;
};

using Args = std::vector<std::string>;

TEST(SplitIntoArgs, FollowsTheQuoteAndEscapeRules) {
  // An opening quote joins the text before it, so ab"c d" gives abc d, but a closing quote ends
  // the argument, so "a b"c gives two. A backslash escapes a quote or another backslash, and a
  // space only outside quotes; before other text it stays. Single quotes and tabs are ordinary
  // text, and empty quotes add no argument.
  const SplitCase cases[] = {
      {"echo hello world", Args{"echo", "hello", "world"}},
      {"a   b", Args{"a", "b"}},
      {"  a   b  ", Args{"a", "b"}},
      {"", Args{}},
      {"    ", Args{}},
      {"say \"hello world\"", Args{"say", "hello world"}},
      {"grep -e \"x y\" file", Args{"grep", "-e", "x y", "file"}},
      {"\"a b\"c", Args{"a b", "c"}},
      {"ab\"c d\"", Args{"abc d"}},
      {"a\"b\"c", Args{"ab", "c"}},
      {"x \"\" y", Args{"x", "y"}},
      {"\"\"", Args{}},
      {"a\\ b", Args{"a b"}},
      {"\\\"a\\\"", Args{"\"a\""}},
      {"a\\\\b", Args{"a\\b"}},
      {"a\\nb", Args{"a\\nb"}},
      {"\"a\\\"b\"", Args{"a\"b"}},
      {"\"a\\\\b\"", Args{"a\\b"}},
      {"\"a\\ b\"", Args{"a\\ b"}},
      {"'a b'", Args{"'a", "b'"}},
      {"\"abc", Args{"abc"}},
      {"abc\\", Args{"abc"}},
      {"\\", Args{}},
      {"a\tb", Args{"a\tb"}},
      // Multi-byte characters are ordinary, also right after a backslash.
      {"\xc3\xa9t\xc3\xa9 \\\xc3\xa9", Args{"\xc3\xa9t\xc3\xa9", "\\\xc3\xa9"}},
      {"\"q\\\xe2\x82\xac\"", Args{"q\\\xe2\x82\xac"}},
      // A NUL byte is ordinary text here; the start rejects it later.
      {std::string("a\0b c", 5), Args{std::string("a\0b", 3), "c"}},
  };
  for (const SplitCase& c : cases) {
    // The brackets keep leading and trailing spaces visible in a failure message.
    EXPECT_EQ(command::split_into_args(c.command), c.args) << "command: [" << c.command << "]";
  }
}

}  // namespace
}  // namespace fanrun
