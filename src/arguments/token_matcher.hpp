#pragma once
// The text transformations of an input: views into it, no allocation.

#include <string_view>

namespace fanrun::token_matcher {

std::string_view remove_extension(std::string_view input);
std::string_view basename(std::string_view input);
std::string_view dirname(std::string_view input);

}  // namespace fanrun::token_matcher
