#pragma once
// The system's I/O error and its text.

#include <string>

namespace fanrun {

// An error number of the C library, or a fixed description without one.
struct SysError {
  int code = 0;                       // errno; 0 for an I/O-layer error
  const char* description = nullptr;  // the fixed text when code is 0

  static SysError from_errno(int code) { return SysError{code, nullptr}; }
  static SysError last();  // from the current errno
  static SysError invalid_utf8() { return SysError{0, "stream did not contain valid UTF-8"}; }
  static SysError nul_byte() { return SysError{0, "nul byte found in provided data"}; }
  // A no-shell command with no program in it.
  static SysError empty_command() { return SysError{0, "empty command"}; }
  // A data file replaced by something that is not a regular file (a fifo, a device).
  static SysError not_regular_file() { return SysError{0, "not a regular file"}; }
  // A start refused because the run has stopped: not a failure of the job, never reported.
  static SysError run_stopped() { return SysError{0, "the run has stopped"}; }
  friend bool operator==(const SysError& a, const SysError& b);
};

// "<strerror_r text> (os error N)", or the fixed description alone.
std::string error_text(const SysError& error);

}  // namespace fanrun
