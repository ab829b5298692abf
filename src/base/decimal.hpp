#pragma once
// The decimal text of a count or an id: ASCII digits, no sign, no separators, no leading zeros.

#include <charconv>
#include <cstdint>
#include <string>

namespace fanrun {

inline std::string decimal(std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace fanrun
