#pragma once
// Reads text lines through an 8192-byte buffer: a line ends at a line feed, which is removed
// together with one carriage return before it; a last line without a line feed still counts.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/sys_error.hpp"

namespace fanrun {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}  // borrows the descriptor
  // Reads from `offset` on with positioned reads, leaving the descriptor's own offset alone, so
  // a file that is also written or read elsewhere through the same descriptor reads the same.
  LineReader(int fd, off_t offset) : fd_(fd), offset_(offset) {}

  enum class Status { Line, End, Error };
  // Reads the next line into `line` (its bytes, not checked for UTF-8). On Error, `error` holds
  // the system error; the reader is then at its end and every later call returns End.
  Status next(std::string& line, SysError& error);

 private:
  bool refill(SysError& error);

  int fd_;
  off_t offset_ = -1;  // -1: plain reads at the descriptor's offset
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool done_ = false;
};

}  // namespace fanrun
