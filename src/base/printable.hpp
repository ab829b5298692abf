#pragma once

namespace fanrun {

// Whether a character is shown as itself in the quoted form of a path.
bool is_printable(char32_t code_point);

}  // namespace fanrun
