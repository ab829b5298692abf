#pragma once
// The fixed texts of the help, version and CPU-count options.

#include <string_view>

namespace fanrun {

std::string_view help_text();     // ends with one line feed; the caller adds one more
std::string_view version_text();  // exactly six lines

}  // namespace fanrun
