#pragma once
// The process-wide standard output and standard error, each behind one lock.
// Standard output passes through a 1024-byte line buffer; standard error is unbuffered.
// A closed descriptor counts as success. A failed write is reported to the caller, and the
// stream remembers the first one, or hands a broken pipe to whoever asked to hear of it.

#include <atomic>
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

  // Called, with the stream's lock held, for every write that fails because the reader went
  // away. Set before any other thread writes.
  void on_broken_pipe(void (*handler)()) { broken_pipe_ = handler; }

  // The error number of the first write that failed for any other reason than a closed
  // descriptor or a reader that went away; 0 while there was none.
  int failure() const { return failure_.load(); }
  // The same, but only once: later calls give 0.
  int take_failure_report();

 private:
  friend class Guard;
  bool write_locked(std::string_view bytes);
  bool flush_locked();
  bool write_all(std::string_view bytes);
  bool failed(int error);

  std::mutex mutex_;
  void (*broken_pipe_)() = nullptr;
  std::atomic<int> failure_ = 0;
  std::atomic<bool> reported_ = false;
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
