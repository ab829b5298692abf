#pragma once
// The command template cut into tokens; placeholders that do not depend on the job are
// resolved once here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments/errors.hpp"
#include "arguments/token.hpp"

namespace fanrun {

// Appends the template's tokens to `tokens`; stops at the first error. `unprocessed` is the
// run's own open "unprocessed", read from its start (never by name, which another run may have
// taken over by now).
std::expected<void, TokenErr> tokenize(std::string_view command, int unprocessed,
                                       std::uint64_t count, std::vector<Token>& tokens);

struct Number {
  std::uint64_t index;  // 1-based line of "unprocessed"
  Token kind;           // Input, RemoveExtension, Basename, Dirname or BasenameNoExtension

  static std::expected<std::string, TokenErr> into_argument(const Number& number, int unprocessed);
};

namespace tokenizer {
// The content between braces (never empty): a token, nothing (literal text), or an error.
std::expected<std::optional<Token>, TokenErr> match_token(std::string_view content, int unprocessed,
                                                          std::uint64_t count);
}  // namespace tokenizer

}  // namespace fanrun
