#pragma once
// The run's record writers of "processed" and "errors", their I/O-error report, and what an exit
// that cannot wait for the jobs still writes of them.

#include <mutex>
#include <optional>
#include <string_view>

#include "arguments/disk_buffer.hpp"
#include "base/streams.hpp"

namespace fanrun::threads {

// "fanrun: I/O error: " and the error's text under the standard-error lock, with no line feed:
// whatever standard error shows next continues on the same line.
void report_io_error(Stream& err, const SysError& error);

// The same, for a caller that already holds the standard-error lock.
void write_io_error(Stream::Guard& err, const SysError& error);

// The writer of a data file ("processed", "errors"), or nothing once the reason it could not be
// made has been reported.
std::optional<DiskBufferWriter> open_record_writer(std::string_view name, Stream& err);

// The run's writers of "processed" and "errors". Making them empties both files, so they are
// made before the first job starts: a job may write to a record file itself, and emptying it
// later would lose what it wrote.
struct Records {
  std::optional<DiskBufferWriter> processed;
  std::optional<DiskBufferWriter> errors;

  // Reports each writer that cannot be made.
  static Records open(Stream& err);
  bool complete() const { return processed && errors; }
};

// The running collector's writers, for an exit that cannot wait for it (a second signal on the
// receiving thread, out of memory on a worker). Every use of a published writer holds
// lock_records(), only for the writer's own work and never while writing to a standard stream,
// so that exit waits at most for one append.
std::unique_lock<std::mutex> lock_records();
void publish_live_records(DiskBufferWriter* processed, DiskBufferWriter* errors);
// Only what is still published as given.
void withdraw_live_records(DiskBufferWriter* processed, DiskBufferWriter* errors);

// For an exit that cannot wait for the jobs, on any thread: appends what the running collector's
// writers hold, and keeps it from appending anything after. Allocates nothing.
void flush_records_for_exit();

}  // namespace fanrun::threads
