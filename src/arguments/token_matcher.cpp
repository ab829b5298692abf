// Placeholder until this module is built.
#include "arguments/token_matcher.hpp"
namespace fanrun::token_matcher {
std::string_view remove_extension(std::string_view input) { return input; }
std::string_view basename(std::string_view input) { return input; }
std::string_view dirname(std::string_view input) { return input; }
}  // namespace fanrun::token_matcher
