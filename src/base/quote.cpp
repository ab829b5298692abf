/*
 * Builds the quoted text one decoded character at a time, each added as a short escape, as its own
 * UTF-8 bytes or as a hexadecimal escape, so a line feed in a path cannot split the message.
 */
#include "base/quote.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/printable.hpp"
#include "base/utf8.hpp"

namespace fanrun {
namespace {

void append_escaped(std::string& out, char32_t code_point) {
  switch (code_point) {
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\'':
      out += "\\'";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Tested after the switch, so quotes and backslashes are escaped whatever is_printable says.
  if (is_printable(code_point)) {
    utf8::append(out, code_point);
    return;
  }
  char digits[8];
  // Six hex digits cover every code point, so the conversion cannot run out of room.
  char* end =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(code_point), 16).ptr;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t code_point;
    bool valid;
    pos += utf8::decode(path, pos, code_point, valid);
    // A genuine U+FFFD in the path gives the same output as invalid bytes.
    append_escaped(out, valid ? code_point : U'\uFFFD');
  }
  out += '"';
  return out;
}

}  // namespace fanrun
