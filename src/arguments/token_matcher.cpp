#include "arguments/token_matcher.hpp"

namespace fanrun::token_matcher {

// '/' and '.' are ASCII, so a byte search finds whole characters: in UTF-8 no byte of a
// multi-byte character lies below 0x80, and every cut falls between characters.

std::string_view remove_extension(std::string_view input) {
  std::size_t slash = input.rfind('/');
  std::size_t component = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = input.rfind('.');
  if (dot == std::string_view::npos || dot < component) return input;
  // A name made of dots up to its last one (".hidden", "..") has no extension.
  std::string_view stem = input.substr(component, dot - component);
  if (stem.find_first_not_of('.') == std::string_view::npos) return input;
  return input.substr(0, dot);
}

std::string_view basename(std::string_view input) {
  std::size_t slash = input.rfind('/');
  if (slash == std::string_view::npos) return input;
  return input.substr(slash + 1);
}

std::string_view dirname(std::string_view input) {
  std::size_t slash = input.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return input.substr(0, slash);
}

}  // namespace fanrun::token_matcher
