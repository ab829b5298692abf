#pragma once
// The process-wide standard output and standard error, each behind one lock.
// Standard output passes through a 1024-byte line buffer; standard error is unbuffered.
// A closed descriptor counts as success, and failed writes are only reported to the caller.

#include <cstddef>
#include <mutex>
#include <string_view>

namespace fanrun {

class Stream {
 public:
  class Guard;

  Stream(int fd, bool line_buffered) : fd_(fd), line_buffered_(line_buffered) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Takes the stream's lock; writes go through the returned guard.
  Guard lock();

 private:
  friend class Guard;
  bool write_locked(std::string_view bytes);
  bool flush_locked();
  bool write_all(std::string_view bytes);

  std::mutex mutex_;
  int fd_;
  bool line_buffered_;
  char buffer_[1024];
  std::size_t len_ = 0;
};

class Stream::Guard {
 public:
  explicit Guard(Stream& stream) : stream_(&stream), lock_(stream.mutex_) {}
  // Returns false when the write failed; a closed descriptor is no failure.
  bool write(std::string_view bytes) { return stream_->write_locked(bytes); }
  bool flush() { return stream_->flush_locked(); }

 private:
  Stream* stream_;
  std::unique_lock<std::mutex> lock_;
};

inline Stream::Guard Stream::lock() { return Guard(*this); }

Stream& standard_output();
Stream& standard_error();

}  // namespace fanrun
