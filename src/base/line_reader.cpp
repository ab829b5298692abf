/*
 * Assembles each line from as many refills as it spans, so the buffer does not limit its length.
 * The unread bytes lie between pos_ and len_, and refill() runs only when none are left.
 */
#include "base/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace fanrun {

bool LineReader::refill(SysError& error) {
  ssize_t n = retry_on_eintr([&] {
    return offset_ < 0 ? ::read(fd_, buffer_, sizeof buffer_)
                       : ::pread(fd_, buffer_, sizeof buffer_, offset_);
  });
  if (n < 0) {
    error = SysError::last();
    done_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  if (offset_ >= 0) offset_ += n;
  // The end is remembered: later calls return End without reading again, even if the file has
  // grown.
  if (n == 0) done_ = true;
  return true;
}

LineReader::Status LineReader::next(std::string& line, SysError& error) {
  line.clear();
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (done_) return any ? Status::Line : Status::End;
      if (!refill(error)) return Status::Error;
      if (len_ == 0) return any ? Status::Line : Status::End;
    }
    const char* start = buffer_ + pos_;
    const void* found = std::memchr(start, '\n', len_ - pos_);
    if (found) {
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(found) - start);
      line.append(start, n);
      pos_ += n + 1;
      // Tested on the assembled line, so a carriage return that ended the previous buffer goes
      // too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::Line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
    any = true;
  }
}

}  // namespace fanrun
