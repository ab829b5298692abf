/*
 * Checks how paths are turned into quoted text and which code points count as printable. A table
 * of labelled byte strings drives one parameterised test body, which compares the result of
 * quote_path with the expected text. A second table calls is_printable directly with code points
 * around the edges of its ranges. The two sets complement each other: the path cases cover UTF-8
 * decoding, escapes and replacement, while the direct calls also reach values such as surrogates,
 * which well-formed UTF-8 cannot carry.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "base/quote.hpp"
#include "base/sys_error.hpp"
#include "base/printable.hpp"

namespace fanrun {
namespace {

// One row of the path table; its label also becomes part of the test's name, so it must stay
// unique after the name generator has rewritten it.
struct QuoteCase {
  const char* what;
  // A std::string can hold a zero byte: the "nul" row passes length 3 explicitly, since
  // construction from the bare literal would stop after "a".
  std::string path;
  std::string quoted;  // without the surrounding double quotes
};

// GoogleTest finds this overload through the argument's namespace and prints the label instead of
// a dump of the object's bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.what; }

// U+FFFD in UTF-8. A valid U+FFFD in the input gives the same three bytes as an ill-formed
// sequence, so the output cannot tell them apart.
const std::string replacement = "\xEF\xBF\xBD";

class QuotePath : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuotePath, QuotesAndEscapes) {
  const QuoteCase& c = GetParam();
  // The quotes are added here, so the empty path must give two quote characters, and a tab between
  // two letters gives six characters: quote, a, backslash, t, b, quote.
  EXPECT_EQ(quote_path(c.path), '"' + c.quoted + '"') << c.what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotePath,
    testing::Values(
        QuoteCase{"empty", "", ""},
        QuoteCase{"plain ascii", "/tmp/a-b_c.txt", "/tmp/a-b_c.txt"},
        QuoteCase{"double quote", "a\"b", "a\\\"b"},
        QuoteCase{"apostrophe", "it's", "it\\'s"},
        QuoteCase{"backslash", "a\\b", "a\\\\b"},
        QuoteCase{"tab", "a\tb", "a\\tb"},
        QuoteCase{"carriage return", "a\rb", "a\\rb"},
        QuoteCase{"line feed", "a\nb", "a\\nb"},
        QuoteCase{"escape", "\x1b[0m", "\\u{1b}[0m"},
        QuoteCase{"nul", std::string("a\0b", 3), "a\\u{0}b"},
        QuoteCase{"delete", "\x7f", "\\u{7f}"},
        QuoteCase{"space", "a b", "a b"},
        QuoteCase{"no-break space", "a\xC2\xA0z", "a\\u{a0}z"},
        QuoteCase{"ideographic space", "\xE3\x80\x80", "\\u{3000}"},
        QuoteCase{"accented letter", "caf\xC3\xA9", "caf\xC3\xA9"},
        QuoteCase{"byte 0xff", "a\xFFz", "a" + replacement + "z"},
        QuoteCase{"replacement character itself", "\xEF\xBF\xBD", replacement},
        // U+037F GREEK CAPITAL LETTER YOT came with Unicode 7.0.
        QuoteCase{"assigned after 6.1", "\xCD\xBF", "\\u{37f}"},
        // U+20BA TURKISH LIRA SIGN came with Unicode 6.2.
        QuoteCase{"currency sign after 6.1", "\xE2\x82\xBA", "\\u{20ba}"},
        QuoteCase{"cjk extension b", "\xF0\xA0\x80\x80", "\\u{20000}"},
        QuoteCase{"cjk compatibility supplement", "\xF0\xAF\xA0\x80", "\xF0\xAF\xA0\x80"},
        QuoteCase{"variation selector supplement", "\xF3\xA0\x84\x80", "\xF3\xA0\x84\x80"},
        QuoteCase{"last code point", "\xF4\x8F\xBF\xBF", "\\u{10ffff}"},
        QuoteCase{"zero width space", "a\xE2\x80\x8B" "b", "a\\u{200b}b"},
        QuoteCase{"soft hyphen", "\xC2\xAD", "\\u{ad}"},
        QuoteCase{"line separator", "\xE2\x80\xA8", "\\u{2028}"},
        QuoteCase{"paragraph separator", "\xE2\x80\xA9", "\\u{2029}"},
        QuoteCase{"private use", "\xEE\x80\x80", "\\u{e000}"},
        QuoteCase{"noncharacter", "\xEF\xBF\xBE", "\\u{fffe}"},
        // A truncated sequence is one maximal subpart, so one replacement.
        QuoteCase{"truncated three-byte", "a\xE2\x82z", "a" + replacement + "z"},
        QuoteCase{"truncated at the end", "a\xF0\x9F\x98", "a" + replacement},
        // 0x80 cannot follow 0xF0, so each byte is its own ill-formed subsequence.
        QuoteCase{"overlong four-byte", "\xF0\x80\x80", replacement + replacement + replacement},
        QuoteCase{"encoded surrogate", "\xED\xA0\x80", replacement + replacement + replacement}),
    [](const testing::TestParamInfo<QuoteCase>& param_info) {
      std::string name = param_info.param.what;
      for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores in these names: "byte 0xff"
        // becomes "byte_0xff". The cast matters because isalnum is undefined for negative char
        // values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });
// clang-format on

TEST(IsPrintable, RangeEdges) {
  // Most rows pair the last value on one side of an edge with the first on the other, as 0x0377
  // (printable) with 0x0378 (not), so a bound off by one fails.
  struct Point {
    char32_t code_point;
    bool printable;
  };
  // clang-format off
  const Point points[] = {
      {0x0000, false},  {0x001F, false},  {0x0020, true},    {0x007E, true},
      {0x007F, false},  {0x009F, false},  {0x00A0, false},   {0x00A1, true},
      {0x0377, true},   {0x0378, false},  {0x08A0, true},    {0x08A1, false},
      {0xD7FF, false},  {0xD800, false},  {0xDFFF, false},   {0xE000, false},
      {0xF8FF, false},  {0xF900, true},   {0xFFFC, true},    {0xFFFD, true},
      {0xFFFF, false},  {0x10000, true},  {0x1F773, true},   {0x1F774, false},
      {0x1FFFF, false}, {0x20000, false}, {0x2F7FF, false},  {0x2F800, true},
      {0x2FA1D, true},  {0x2FA1E, false}, {0xE0001, false},  {0xE00FF, false},
      {0xE0100, true},  {0xE01EF, true},  {0xE01F0, false},  {0x10FFFF, false},
  };
  // clang-format on
  for (const Point& p : points) {
    // A failed expectation does not end the loop, so one run reports every wrong point.
    EXPECT_EQ(is_printable(p.code_point), p.printable)
        << "U+" << std::hex << static_cast<unsigned>(p.code_point);
  }
}

}  // namespace
}  // namespace fanrun
