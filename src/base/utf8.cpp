/*
 * Turns UTF-8 bytes into code points and back. One strict decoder settles what is well formed; the
 * validity check and the lossy copy both advance by the length it returns, which is at least 1, so
 * neither can stall on bad input.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace fanrun::utf8 {

std::size_t decode(std::string_view bytes, std::size_t pos, char32_t& code_point, bool& valid) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = at(pos);
  valid = false;
  code_point = 0xFFFD;
  if (b0 < 0x80) {
    valid = true;
    code_point = b0;
    return 1;
  }
  std::size_t need;
  // Bounds of the second byte, narrowed below to shut out overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and up cannot start a sequence, so it is skipped
    // alone.
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= bytes.size()) return i;
    unsigned char b = at(pos + i);
    // Only the second byte has a narrowed range; later ones are plain continuation bytes.
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start the next character: E2 82 41 returns 2
    // and leaves 41.
    if (b < l || b > h) return i;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  valid = true;
  code_point = cp;
  return i;
}

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Text is mostly ASCII: eight bytes at a time while no high bit is set.
    std::uint64_t word;
    while (pos + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      pos += sizeof word;
    }
    if (pos >= bytes.size()) break;
    // ASCII can still come first here, ahead of the high bit in the word or in a tail under eight
    // bytes.
    unsigned char b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    bool valid;
    std::size_t n = decode(bytes, pos, cp, valid);
    if (!valid) return false;
    pos += n;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits give 3, the low six 29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    bool valid;
    std::size_t n = decode(bytes, pos, cp, valid);
    if (valid) {
      out.append(bytes.substr(pos, n));
    } else {
      // The replacement takes three bytes, so the result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    }
    pos += n;
  }
  return out;
}

}  // namespace fanrun::utf8
