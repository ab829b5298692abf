// Placeholder until this module is built.
#include "arguments/tokenizer.hpp"
namespace fanrun {
std::expected<void, TokenErr> tokenize(std::string_view, const std::string&, std::uint64_t, std::vector<Token>&) { return {}; }
std::expected<std::string, TokenErr> Number::into_argument(const Number&, const std::string&) { return std::string(); }
namespace tokenizer {
std::expected<std::optional<Token>, TokenErr> match_token(std::string_view, const std::string&, std::uint64_t) { return std::nullopt; }
}  // namespace tokenizer
}  // namespace fanrun
