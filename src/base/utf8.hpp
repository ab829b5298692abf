#pragma once
// UTF-8 checks and the lossy decoding that puts U+FFFD in place of every maximal ill-formed
// subsequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace fanrun::utf8 {

// Decodes one code point at `pos` and returns the number of bytes it takes. On an ill-formed
// sequence returns the length of its maximal subpart (at least 1), clears `valid` and sets
// `code_point` to U+FFFD.
std::size_t decode(std::string_view bytes, std::size_t pos, char32_t& code_point, bool& valid);

bool is_valid(std::string_view bytes);

// A copy of `bytes` with U+FFFD for each maximal ill-formed subsequence.
std::string to_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t code_point);

}  // namespace fanrun::utf8
