// Command building: the tokens filled in for one input, and the input appended when no token
// is a placeholder.

#include "execution/worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fanrun::test {
namespace {

// Builds a literal piece of a template. Numbered placeholders reach build_command in this form
// too, so they do not stop the input from being appended.
Token text(std::string t) { return Token{Token::Text{std::move(t)}}; }
const Token input{Token::Input{}};
const Token job_id{Token::JobId{}};
const Token slot{Token::Slot{}};
const Token no_extension{Token::RemoveExtension{}};
const Token base{Token::Basename{}};
const Token dir{Token::Dirname{}};
const Token base_no_extension{Token::BasenameNoExtension{}};

// One template and input with the command expected from them; the name is printed when the row
// fails.
struct BuildCase {
  const char* name;
  std::vector<Token> tokens;
  std::string input;
  std::string expected;
};

// The input is appended after a space when the tokens are all text or there are none, which is why
// an empty template gives " x". Any placeholder prevents this, even one that does not use the
// input: a lone job id gives just "7".
TEST(BuildCommand, FillsPlaceholdersOrAppendsTheInput) {
  const std::vector<BuildCase> cases = {
      {"input placeholder, nothing appended", {text("echo "), input}, "a b", "echo a b"},
      {"literal words get the input appended", {text("echo")}, "x", "echo x"},
      {"no template at all", {}, "x", " x"},
      {"empty text token only", {text("")}, "x", " x"},
      {"numbered placeholders are text",
       {text("echo "), text("x"), text(" "), text("2")},
       "y",
       "echo x 2 y"},
      {"job id alone", {job_id}, "whatever", "7"},
      {"slot counts as a placeholder", {text("echo "), slot}, "in", "echo 3"},
      {"empty input between texts", {text("x"), input, text("y")}, "", "xy"},
      {"placeholders side by side", {input, job_id, slot, input}, "i", "i73i"},
      {"basename without extension", {base_no_extension}, "dir/file.tar.gz", "file.tar"},
      {"dirname of a bare name", {dir}, "a", "."},
      {"extension removed", {text("cat "), no_extension}, "d.x/f.txt", "cat d.x/f"},
      {"basename", {text("["), base, text("]")}, "d/e/f.txt", "[f.txt]"},
      {"input holding braces is not expanded again",
       {text("echo "), input},
       "{} {#}",
       "echo {} {#}"},
  };
  for (const auto& c : cases) {
    // The job id is "7" and the slot "3" in every row, so input, job id, slot, input with "i"
    // gives "i73i".
    EXPECT_EQ(build_command(c.tokens, c.input, "7", "3"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace fanrun::test
