#include "base/streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace fanrun {

Stream::~Stream() {
  // Whatever a normal end leaves in the buffer still reaches the descriptor.
  std::lock_guard<std::mutex> guard(mutex_);
  flush_locked();
}

bool Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever started us: wait until it takes more, so
      // that no line is dropped.
      pollfd ready{fd_, POLLOUT, 0};
      if (retry_on_eintr([&] { return ::poll(&ready, 1, -1); }) < 0) return failed(errno);
      continue;
    }
    if (n < 0) return failed(errno);
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Stream::failed(int error) {
  if (error == EBADF) return true;  // a closed descriptor counts as success
  if (error == EPIPE) {
    if (broken_pipe_ != nullptr) broken_pipe_();
    return false;
  }
  int none = 0;
  failure_.compare_exchange_strong(none, error);
  return false;
}

int Stream::take_failure_report() {
  int error = failure();
  if (error == 0 || reported_.exchange(true)) return 0;
  return error;
}

bool Stream::flush_locked() {
  if (len_ == 0) return true;
  bool ok = write_all(std::string_view(buffer_, len_));
  len_ = 0;  // a failed flush drops the bytes instead of retrying them for ever
  return ok;
}

bool Stream::write_locked(std::string_view bytes) {
  if (!line_buffered_) return write_all(bytes);
  std::size_t newline = bytes.rfind('\n');
  bool ok = true;
  if (newline != std::string_view::npos) {
    // Everything up to the last line feed goes out now, behind what was buffered.
    std::string_view lines = bytes.substr(0, newline + 1);
    if (len_ > 0 && len_ + lines.size() <= sizeof buffer_) {
      std::memcpy(buffer_ + len_, lines.data(), lines.size());
      len_ += lines.size();
      ok = flush_locked();
    } else {
      ok = flush_locked();
      ok = write_all(lines) && ok;
    }
    bytes.remove_prefix(newline + 1);
  }
  if (bytes.empty()) return ok;
  if (len_ + bytes.size() > sizeof buffer_) {
    ok = flush_locked() && ok;
    if (bytes.size() > sizeof buffer_) return write_all(bytes) && ok;
  }
  std::memcpy(buffer_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return ok;
}

Stream& standard_output() {
  static Stream stream(STDOUT_FILENO, true);
  return stream;
}

Stream& standard_error() {
  static Stream stream(STDERR_FILENO, false);
  return stream;
}

}  // namespace fanrun
