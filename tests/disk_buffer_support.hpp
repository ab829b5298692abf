#pragma once
// What the tests of the disk buffer share: a real file-size limit, and records in pieces.

#include <sys/resource.h>

#include <csignal>
#include <expected>
#include <string>

#include "arguments/disk_buffer.hpp"

namespace fanrun::test {

// A file-size limit for one scope, with SIGXFSZ ignored so that a write past it is cut short
// (or fails with EFBIG) instead of ending the process. Root is bound by it too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = (old_.rlim_max == RLIM_INFINITY || old_.rlim_max >= bytes) &&
          ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { lift(); }
  bool ok() const { return ok_; }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// A record in pieces, as the collector writes one: id, separator, input, separator, line.
inline std::expected<void, SysError> write_record(DiskBufferWriter& writer, const std::string& id,
                                                  const std::string& line) {
  return writer.write_record({id, ": ", "input", ": ", line});
}

}  // namespace fanrun::test
