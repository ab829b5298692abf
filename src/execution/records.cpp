#include "execution/records.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "init/home.hpp"

namespace fanrun::threads {
namespace {

// The running collector's writers, for an exit that cannot wait for it (a second signal on the
// receiving thread, out of memory on a worker): every use of a record writer during the run,
// and that exit's flush, holds this lock, only for the writer's own work, never while writing to
// a standard stream.
struct LiveRecords {
  std::mutex mutex;
  DiskBufferWriter* processed = nullptr;  // guarded by mutex
  DiskBufferWriter* errors = nullptr;     // guarded by mutex
};

// Never destroyed: an exit may still use it while the process ends.
LiveRecords& live_records() {
  static LiveRecords* const instance = new LiveRecords;
  return *instance;
}

}  // namespace

std::unique_lock<std::mutex> lock_records() { return std::unique_lock(live_records().mutex); }

void publish_live_records(DiskBufferWriter* processed, DiskBufferWriter* errors) {
  auto lock = lock_records();
  live_records().processed = processed;
  live_records().errors = errors;
}

void withdraw_live_records(DiskBufferWriter* processed, DiskBufferWriter* errors) {
  auto lock = lock_records();
  LiveRecords& live = live_records();
  if (live.processed == processed) live.processed = nullptr;
  if (live.errors == errors) live.errors = nullptr;
}

void flush_records_for_exit() {
  // Never released: the process ends holding it, so the collector appends nothing after this.
  live_records().mutex.lock();
  LiveRecords& live = live_records();
  if (live.processed) (void)live.processed->flush();
  if (live.errors) (void)live.errors->flush();
}

// "fanrun: I/O error: " and the text, with no line feed: whatever standard error shows next
// continues on the same line. The caller holds the standard-error lock.
void write_io_error(Stream::Guard& err, const SysError& error) {
  err.write("fanrun: I/O error: ");
  err.write(error_text(error));
}

void report_io_error(Stream& err, const SysError& error) {
  Stream::Guard guard = err.lock();
  write_io_error(guard, error);
}

std::optional<DiskBufferWriter> open_record_writer(std::string_view name, Stream& err) {
  auto path = data_file(name);
  if (!path) {
    // The same words as every other use of a data path without a home directory.
    Stream::Guard guard = err.lock();
    guard.write("fanrun: I/O error: unable to obtain input paths");
    return std::nullopt;
  }
  auto writer = DiskBuffer{std::move(*path)}.write_emptied();
  if (!writer) {
    report_io_error(err, writer.error());
    return std::nullopt;
  }
  return std::move(*writer);
}

Records Records::open(Stream& err) {
  Records records;
  records.processed = open_record_writer("processed", err);
  records.errors = open_record_writer("errors", err);
  return records;
}

}  // namespace fanrun::threads
