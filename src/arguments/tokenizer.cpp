/*
 * Splits a command template into literal text and placeholders in one pass. tokenize finds the
 * braces and hands what lies between them to match_token. Placeholders that depend on the running
 * job stay symbolic, while {#^} and numbered ones become Text at once, the latter by reading their
 * line from the open file of inputs. That file must therefore be complete, and count must be its
 * number of inputs, before tokenize is called. With "a/b.txt" as input 2, "cp {} {2.}.bak" gives
 * "cp ", Input, " ", "a/b" and ".bak".
 */
#include "arguments/tokenizer.hpp"

#include "arguments/token_matcher.hpp"
#include "base/line_reader.hpp"
#include "base/utf8.hpp"

namespace fanrun {
namespace {

// "unprocessed" ends before line N although N is within the count of inputs: the file was
// changed behind the parser's back.
constexpr SysError missing_line{0, "unexpected end of file"};

std::optional<Token> fixed_content(std::string_view content) {
  if (content == "//") return Token{Token::Dirname{}};
  if (content == "/.") return Token{Token::BasenameNoExtension{}};
  if (content == ".") return Token{Token::RemoveExtension{}};
  if (content == "#") return Token{Token::JobId{}};
  if (content == "%") return Token{Token::Slot{}};
  if (content == "/") return Token{Token::Basename{}};
  return std::nullopt;
}

// The transformation named by what follows the digits of a numbered placeholder.
std::optional<Token> numbered_kind(std::string_view rest) {
  if (rest.empty()) return Token{Token::Input{}};
  if (rest == ".") return Token{Token::RemoveExtension{}};
  if (rest == "/") return Token{Token::Basename{}};
  if (rest == "//") return Token{Token::Dirname{}};
  if (rest == "/.") return Token{Token::BasenameNoExtension{}};
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits as a number; nothing when they do not fit in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap: 18446744073709551615 passes,
    // while a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view apply_kind(const Token& kind, std::string_view line) {
  return std::visit(
      [&](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Token::RemoveExtension>) {
          return token_matcher::remove_extension(line);
        } else if constexpr (std::is_same_v<K, Token::Basename>) {
          return token_matcher::basename(line);
        } else if constexpr (std::is_same_v<K, Token::Dirname>) {
          return token_matcher::dirname(line);
        } else if constexpr (std::is_same_v<K, Token::BasenameNoExtension>) {
          return token_matcher::basename(token_matcher::remove_extension(line));
        } else {
          // Input takes the line unchanged. numbered_kind yields no JobId, Slot or Text, so those
          // do not get here through match_token.
          return line;
        }
      },
      kind.value);
}

}  // namespace

std::expected<std::string, TokenErr> Number::into_argument(const Number& number, int unprocessed) {
  auto io_error = [](SysError error) { return std::unexpected(TokenErr{TokenErr::Io{error}}); };
  // Every numbered placeholder reads the file afresh from its beginning.
  LineReader reader(unprocessed, 0);
  std::string line;
  SysError error;
  // Lines count from 1, so an index of 0 would match none and run to the end of the file;
  // match_token rules it out beforehand.
  for (std::uint64_t n = 1;; ++n) {
    switch (reader.next(line, error)) {
      case LineReader::Status::Line:
        break;
      case LineReader::Status::End:
        return io_error(missing_line);
      case LineReader::Status::Error:
        return io_error(error);
    }
    if (n == number.index) break;
  }
  // Only the chosen line is checked; invalid bytes in the lines skipped on the way do not matter.
  if (!utf8::is_valid(line)) return io_error(SysError::invalid_utf8());
  // The view points into the local line, so the result has to be a copy.
  return std::string(apply_kind(number.kind, line));
}

namespace tokenizer {

// An empty optional means that the content is no placeholder and the braces are to be kept as
// text; an error means a placeholder that cannot be filled.
std::expected<std::optional<Token>, TokenErr> match_token(std::string_view content, int unprocessed,
                                                          std::uint64_t count) {
  if (auto token = fixed_content(content)) return token;
  if (content == "#^") return Token{Token::Text{std::to_string(count)}};

  std::size_t digits = 0;
  while (digits < content.size() && is_digit(content[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  auto kind = numbered_kind(content.substr(digits));
  // Checked before the number, so with any count {0x} stays literal text while {0} is an error.
  if (!kind) return std::nullopt;

  // Too many digits for 64 bits is beyond any count of inputs.
  auto index = read_number(content.substr(0, digits));
  // With a count of 3, {1} to {3} are accepted, and {0} and {4} are out of bounds.
  if (!index || *index == 0 || *index > count) {
    return std::unexpected(TokenErr{TokenErr::OutOfBounds{}});
  }
  auto text = Number::into_argument(Number{*index, std::move(*kind)}, unprocessed);
  if (!text) return std::unexpected(std::move(text.error()));
  return Token{Token::Text{std::move(*text)}};
}

}  // namespace tokenizer

// Appends to tokens without clearing it, and on an error leaves there what was already added.
std::expected<void, TokenErr> tokenize(std::string_view command, int unprocessed,
                                       std::uint64_t count, std::vector<Token>& tokens) {
  // Braces are ASCII, so walking bytes cuts exactly where walking characters would.
  bool in_token = false;
  std::size_t token_start = 0;
  bool text_pending = false;
  std::size_t text_start = 0;
  auto text = [&](std::size_t from, std::size_t to) {
    tokens.push_back(Token{Token::Text{std::string(command.substr(from, to - from))}});
  };

  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // A second opening brace inside a token is ordinary content: "{a{.}" is looked up as "a{." and
    // kept whole as text.
    if (c == '{' && !in_token) {
      if (text_pending) {
        text(text_start, i);
        text_pending = false;
      }
      in_token = true;
      token_start = i;
    } else if (c == '}' && in_token) {
      if (i == token_start + 1) {
        tokens.push_back(Token{Token::Input{}});
      } else {
        auto matched = tokenizer::match_token(command.substr(token_start + 1, i - token_start - 1),
                                              unprocessed, count);
        if (!matched) return std::unexpected(std::move(matched.error()));
        if (*matched) {
          tokens.push_back(std::move(**matched));
        } else {
          // The braces stay, and the piece is a Text of its own, not merged with its neighbours:
          // "a{x}b" gives "a", "{x}" and "b".
          text(token_start, i + 1);
        }
      }
      in_token = false;
    } else if (!in_token && !text_pending) {
      text_start = i;
      text_pending = true;
    }
  }
  // An unclosed brace is text up to the end. Opening it flushed the pending text, so at most one
  // branch applies; an empty command adds nothing.
  if (in_token) {
    text(token_start, command.size());
  } else if (text_pending) {
    text(text_start, command.size());
  }
  return {};
}

}  // namespace fanrun
