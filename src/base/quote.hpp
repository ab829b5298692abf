#pragma once
// The quoted form of a path inside a message.

#include <string>
#include <string_view>

namespace fanrun {

// The path in double quotes, invalid UTF-8 shown as U+FFFD, special characters escaped.
std::string quote_path(std::string_view path);

}  // namespace fanrun
