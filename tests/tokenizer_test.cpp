/*
 * Checks how a command template is cut into tokens. Plain placeholders stay as tokens to be filled
 * in per job, while numbered ones and the input count are resolved at once into text, the numbered
 * ones by reading the inputs file. The fixture writes a three-line file, and its helper tokenizes
 * a template against a fresh descriptor and the given count. Other tests call the numbered lookup
 * or the classifier directly to reach bad bytes, short files, read errors and descriptor offsets.
 */
#include "arguments/tokenizer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support.hpp"

namespace fanrun {

// Readable failure output for token lists.
void PrintTo(const Token& token, std::ostream* os) {
  // Indexed by the variant's index, so the order here must match the order of the alternatives in
  // Token's value.
  const char* names[] = {"Text",  "BasenameNoExtension", "Basename", "Dirname", "JobId",
                         "Input", "RemoveExtension",     "Slot"};
  *os << names[token.value.index()];
  if (auto* text = std::get_if<Token::Text>(&token.value)) *os << "«" << text->text << "»";
}

namespace {

using test::TempDir;
using test::write_file;

Token text(std::string s) { return Token{Token::Text{std::move(s)}}; }
const Token input{Token::Input{}};
const Token remove_extension{Token::RemoveExtension{}};

class Tokenizer : public ::testing::Test {
 protected:
  void SetUp() override { write_file(path_, "ab.txt\nb/c.d\ne\n"); }

  // The count is passed apart from the file and sets the bound for numbered placeholders; its
  // default matches the three lines that SetUp writes. The temporary descriptor lives until the
  // tokenize call has returned.
  std::expected<std::vector<Token>, TokenErr> run(std::string_view command,
                                                  std::uint64_t count = 3) {
    std::vector<Token> tokens;
    auto done = tokenize(command, file().get(), count, tokens);
    if (!done) return std::unexpected(done.error());
    return tokens;
  }

  // The file as it is now, open as the parser holds it.
  Fd file() const { return Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  // Must be declared before path_, whose initializer uses it.
  TempDir dir_;
  std::string path_ = (dir_.path() / "unprocessed").string();
};

TEST_F(Tokenizer, TemplateTable) {
  struct Case {
    std::string_view command;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"echo {}", {text("echo "), input}},
      {"{}{}", {input, input}},
      {"cp {} {.}.bak", {text("cp "), input, text(" "), remove_extension, text(".bak")}},
      {"{ }", {text("{ }")}},
      {"{abc}", {text("{abc}")}},
      {"{{}}", {text("{{}"), text("}")}},
      {"a{b", {text("a"), text("{b")}},
      {"}{", {text("}"), text("{")}},
      {"x{y}z", {text("x"), text("{y}"), text("z")}},
      {"{/.} {/} {//} {#} {%}",
       {Token{Token::BasenameNoExtension{}}, text(" "), Token{Token::Basename{}}, text(" "),
        Token{Token::Dirname{}}, text(" "), Token{Token::JobId{}}, text(" "),
        Token{Token::Slot{}}}},
      {"{#^}", {text("3")}},
      {"{2}", {text("b/c.d")}},
      {"{02/}", {text("c.d")}},
      {"{2//}", {text("b")}},
      {"{1.}", {text("ab")}},
      {"{2/.}{3}", {text("c"), text("e")}},
      {"{3.}", {text("e")}},
      {"{1#}", {text("{1#}")}},
      {"{1%}", {text("{1%}")}},
      {"{1#^}", {text("{1#^}")}},
      {"{1x}", {text("{1x}")}},
      {"{1 }", {text("{1 }")}},
      {"{+1}", {text("{+1}")}},
      {"{-1}", {text("{-1}")}},
      {"{0#}", {text("{0#}")}},
      {"{99999999999999999999x}", {text("{99999999999999999999x}")}},
      // Cuts fall at the braces whatever stands before them; other scripts' digits are no digits.
      {"é{}", {text("é"), input}},
      {"{²}", {text("{²}")}},
      {"{٣}", {text("{٣}")}},
      {"echo {1}", {text("echo "), text("ab.txt")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("template: ") + std::string(c.command));
    auto tokens = run(c.command);
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(*tokens, c.tokens);
  }
}

// With three inputs, 0 and 4 are both outside the range. A number too large for 64 bits is out of
// bounds too, not text, as long as its suffix is valid. One bad placeholder fails the whole
// template, even after good tokens.
TEST_F(Tokenizer, OutOfBounds) {
  for (std::string_view command :
       {"{0}", "{00}", "{4}", "{0.}", "{4/}", "{18446744073709551615}", "{18446744073709551616}",
        "{99999999999999999999999//}", "echo {} {4}"}) {
    SCOPED_TRACE(std::string("template: ") + std::string(command));
    auto tokens = run(command);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_TRUE(std::holds_alternative<TokenErr::OutOfBounds>(tokens.error().value));
  }
}

TEST_F(Tokenizer, NoInputsAtAll) {
  // The file still has three lines here, so the results follow the count that was passed, not the
  // file.
  EXPECT_EQ(run("{#^}", 0), std::vector<Token>{text("0")});
  auto tokens = run("{1}", 0);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_TRUE(std::holds_alternative<TokenErr::OutOfBounds>(tokens.error().value));
}

// Records a test failure and returns an empty Io when the result is a value or another kind of
// error, so the caller can go on comparing.
TokenErr::Io io_error_of(const std::expected<std::string, TokenErr>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return {};
  auto* io = std::get_if<TokenErr::Io>(&result.error().value);
  EXPECT_NE(io, nullptr);
  return io ? *io : TokenErr::Io{};
}

TEST_F(Tokenizer, NumberedLineIsReadLineByLine) {
  // Lines before N count whatever they hold; line N loses its CR LF.
  write_file(path_, "a\xff\nx/y.z\r\n\xc3\n");
  EXPECT_EQ(Number::into_argument(Number{2, Token{Token::BasenameNoExtension{}}}, file().get()),
            std::string("y"));
  EXPECT_EQ(Number::into_argument(Number{2, input}, file().get()), std::string("x/y.z"));

  EXPECT_EQ(io_error_of(Number::into_argument(Number{3, input}, file().get())).error,
            SysError::invalid_utf8());
  EXPECT_EQ(io_error_of(Number::into_argument(Number{1, input}, file().get())).error,
            SysError::invalid_utf8());

  // The file ends before line N: an I/O-layer error, not a crash or an empty text.
  SysError short_file = io_error_of(Number::into_argument(Number{4, input}, file().get())).error;
  // No system call failed, so the code is 0 and only the description tells what happened.
  EXPECT_EQ(short_file.code, 0);
  EXPECT_STREQ(short_file.description, "unexpected end of file");
}

TEST_F(Tokenizer, LastLineWithoutLineFeedCounts) {
  write_file(path_, "one\ntwo.c");
  EXPECT_EQ(run("{2.}", 2), std::vector<Token>{text("two")});
}

TEST_F(Tokenizer, UnreadableFileIsAnIoError) {
  // A directory can be opened for reading, but read on it fails with EISDIR. The count of 1 lets
  // "{1}" pass the bounds check, so the read is reached.
  Fd directory(::open(dir_.str().c_str(), O_RDONLY | O_CLOEXEC));
  auto tokens = std::vector<Token>{};
  auto done = tokenize("{1}", directory.get(), 1, tokens);
  ASSERT_FALSE(done.has_value());
  auto* io = std::get_if<TokenErr::Io>(&done.error().value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, SysError::from_errno(EISDIR));
}

TEST_F(Tokenizer, NumberedLinesReadTheFileFromItsStartWhereverItsOffsetStands) {
  // The parser has just appended the inputs through this descriptor, so it stands at the end.
  Fd open = file();
  // The three lines take 7, 6 and 2 bytes, 15 in all. The offset must still be 15 afterwards,
  // since the descriptor's owner may go on appending through it.
  ASSERT_EQ(::lseek(open.get(), 0, SEEK_END), 15);
  std::vector<Token> tokens;
  ASSERT_TRUE(tokenize("{3} {1.}", open.get(), 3, tokens).has_value());
  EXPECT_EQ(tokens, (std::vector<Token>{text("e"), text(" "), text("ab")}));
  EXPECT_EQ(::lseek(open.get(), 0, SEEK_CUR), 15);
}

// The result has two layers: an error from reading the file, and an empty optional for contents
// that are no placeholder. The helper fails the test on an error, so the nullopt for "x" can't
// hide one.
TEST_F(Tokenizer, MatchTokenClassifiesContents) {
  auto match = [&](std::string_view content, std::uint64_t count) -> std::optional<Token> {
    auto result = tokenizer::match_token(content, file().get(), count);
    EXPECT_TRUE(result.has_value()) << content;
    return result ? *result : std::nullopt;
  };
  EXPECT_EQ(match("//", 3), std::optional<Token>(Token{Token::Dirname{}}));
  EXPECT_EQ(match("%", 3), std::optional<Token>(Token{Token::Slot{}}));
  EXPECT_EQ(match("#^", 1234567), std::optional<Token>(text("1234567")));
  EXPECT_EQ(match("x", 3), std::nullopt);
  EXPECT_EQ(match("3//", 3), std::optional<Token>(text(".")));
}

}  // namespace
}  // namespace fanrun
