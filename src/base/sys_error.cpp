/*
 * Compares and words I/O errors: a nonzero code decides alone, and the description matters only
 * when the code is 0.
 */
#include "base/sys_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace fanrun {

// Later library calls may overwrite errno, so this has to run straight after the call that failed.
SysError SysError::last() { return from_errno(errno); }

bool operator==(const SysError& a, const SysError& b) {
  if (a.code != b.code) return false;
  if (a.code != 0) return true;
  return std::string_view(a.description ? a.description : "") ==
         std::string_view(b.description ? b.description : "");
}

std::string error_text(const SysError& error) {
  if (error.code == 0) return error.description ? error.description : "";
  char buffer[128];
  // The GNU form may return a static string instead of filling the buffer.
  const char* message = strerror_r(error.code, buffer, sizeof buffer);
  std::string text(message);
  text.append(" (os error ").append(std::to_string(error.code)).append(")");
  return text;
}

}  // namespace fanrun
