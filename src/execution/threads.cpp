#include "execution/threads.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arguments/disk_buffer.hpp"
#include "base/decimal.hpp"
#include "base/streams.hpp"

namespace fanrun {

namespace {

// Appends the record of one standard-error line (`line` keeps its line feed), whole or not at
// all: a failed append must not leave the id and input of a record without its line.
std::optional<SysError> append_record(DiskBufferWriter& errors, std::string_view id,
                                      std::string_view input, std::string_view line) {
  auto lock = threads::lock_records();
  if (auto written = errors.write_record({id, ": ", input, ": ", line}); !written) {
    return written.error();
  }
  return std::nullopt;
}

// Standard-output lines: one write. The standard-error lock is taken too, in the process-wide
// order, so that nothing a worker writes under both lands inside them.
void print_out(std::string_view lines, Stream& out, Stream& err) {
  Stream::Guard out_guard = out.lock();
  Stream::Guard err_guard = err.lock();
  out_guard.write(lines);
}

// Standard-error lines, and one record per line. The lines go out in one write unless an
// append fails: then the lines up to that one, the report, and on with the rest, so that the
// report keeps its place. Without an "errors" writer (it could not be made) the lines are still
// printed; only their records are skipped. False when a record could not be appended.
bool print_err(std::uint64_t job_id, std::string_view input, std::string_view lines,
               DiskBufferWriter* errors, Stream& out, Stream& err) {
  Stream::Guard out_guard = out.lock();
  Stream::Guard err_guard = err.lock();
  if (errors == nullptr) {
    err_guard.write(lines);
    return true;
  }
  const std::string id = decimal(job_id);
  std::size_t shown = 0;
  std::size_t pos = 0;
  bool recorded = true;
  while (pos < lines.size()) {
    std::size_t end = lines.find('\n', pos);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    if (auto failed = append_record(*errors, id, input, lines.substr(pos, end - pos))) {
      err_guard.write(lines.substr(shown, end - shown));
      threads::write_io_error(err_guard, *failed);
      shown = end;
      recorded = false;
    }
    pos = end;
  }
  err_guard.write(lines.substr(shown));
  return recorded;
}

// False when a record could not be appended.
bool print_lines(const Pipe& pipe, std::uint64_t job_id, DiskBufferWriter* errors, Stream& out,
                 Stream& err) {
  if (const auto* lines = std::get_if<Pipe::Stdout>(&pipe.value)) {
    print_out(lines->text, out, err);
    return true;
  }
  const auto& err_lines = std::get<Pipe::Stderr>(pipe.value);
  return print_err(job_id, err_lines.input, err_lines.text, errors, out, err);
}

}  // namespace

void Pipe::print_message(std::uint64_t job_id, DiskBufferWriter& errors_writer, Stream& out,
                         Stream& err) const {
  (void)print_lines(*this, job_id, &errors_writer, out, err);
}

namespace threads {

void Collector::HeldLines::append(std::string& lines) {
  constexpr std::size_t part_size = std::size_t{1} << 20;
  if (parts_.empty() || parts_.back().size() + lines.size() > part_size) {
    parts_.push_back(std::move(lines));
  } else {
    parts_.back().append(lines);
  }
}

Collector::Collector(Stream& out, Stream& err, Records records)
    : out_(out),
      err_(err),
      processed_(std::move(records.processed)),
      errors_(std::move(records.errors)) {
  if (!processed_ || !errors_) outcome_.failed = true;
  publish_live_records(processed_ ? &*processed_ : nullptr, errors_ ? &*errors_ : nullptr);
}

Collector::~Collector() {
  withdraw_live_records(processed_ ? &*processed_ : nullptr, errors_ ? &*errors_ : nullptr);
}

void Collector::flush_taken() {
  auto lock = lock_records();
  if (processed_) (void)processed_->flush();
  if (errors_) (void)errors_->flush();
}

void Collector::take(JobMessage message) {
  ++examined_;
  const std::uint64_t id = message.job_id();
  if (id == counter_) {
    handle(std::move(message));
    if (id != counter_) drain();
  } else if (id > counter_) {
    hold(id, std::move(message));
  }
  // A message of a job whose turn is over cannot come from a well-behaved worker; it is
  // dropped rather than kept for ever.
}

void Collector::release_held_back() {
  std::vector<std::uint64_t> ids;
  ids.reserve(held_back_.size());
  for (const auto& entry : held_back_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t id : ids) {
    ++examined_;
    release(id, held_back_[id]);
  }
  held_back_.clear();
}

void Collector::finish() {
  for (std::optional<DiskBufferWriter>* writer : {&processed_, &errors_}) {
    if (!*writer) continue;
    auto lock = lock_records();
    auto flushed = (*writer)->flush();
    lock.unlock();
    if (!flushed) report_failure(flushed.error());
  }
}

// A message of the job whose turn it is; its Completed or Failed ends the turn.
void Collector::handle(JobMessage message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, JobMessage::Processing>) {
          // A captured standard-error line fails the run, recorded or not.
          if (std::holds_alternative<Pipe::Stderr>(m.output.pipe.value)) note_error_records();
          if (!print_lines(m.output.pipe, counter_, errors_ ? &*errors_ : nullptr, out_, err_)) {
            outcome_.failed = true;
          }
        } else if constexpr (std::is_same_v<M, JobMessage::Completed>) {
          record_processed(m.input);
          ++outcome_.ended;
          ++counter_;
        } else {
          note_error_records();
          record_failed(m.message);
          ++outcome_.ended;
          ++counter_;
        }
      },
      message.value);
}

void Collector::hold(std::uint64_t id, JobMessage message) {
  HeldJob& job = held_back_[id];
  // Nothing of a job follows its last message.
  if (job.end != HeldJob::End::Open) return;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, JobMessage::Processing>) {
          if (auto* lines = std::get_if<Pipe::Stdout>(&m.output.pipe.value)) {
            job.out.append(lines->text);
          } else {
            auto& err_lines = std::get<Pipe::Stderr>(m.output.pipe.value);
            if (job.err.parts().empty()) job.input = std::move(err_lines.input);
            job.err.append(err_lines.text);
          }
        } else if constexpr (std::is_same_v<M, JobMessage::Completed>) {
          job.input = std::move(m.input);
          job.end = HeldJob::End::Completed;
        } else {
          job.input = std::move(m.message);
          job.end = HeldJob::End::Failed;
        }
      },
      message.value);
}

// The turn has moved on: the jobs whose messages all came early follow one after another, up
// to the first job that has not ended yet.
void Collector::drain() {
  for (;;) {
    auto found = held_back_.find(counter_);
    if (found == held_back_.end()) return;
    HeldJob job = std::move(found->second);
    held_back_.erase(found);
    ++examined_;
    if (!release(counter_, job)) return;
    ++counter_;
  }
}

bool Collector::release(std::uint64_t id, HeldJob& job) {
  DiskBufferWriter* errors = errors_ ? &*errors_ : nullptr;
  for (const std::string& lines : job.out.parts()) print_out(lines, out_, err_);
  if (!job.err.parts().empty()) note_error_records();
  for (const std::string& lines : job.err.parts()) {
    (void)print_err(id, job.input, lines, errors, out_, err_);
  }
  switch (job.end) {
    case HeldJob::End::Open:
      return false;
    case HeldJob::End::Completed:
      record_processed(job.input);
      ++outcome_.ended;
      return true;
    case HeldJob::End::Failed:
      note_error_records();
      record_failed(job.input);
      ++outcome_.ended;
      return true;
  }
  return false;
}

void Collector::note_error_records() {
  outcome_.failed = true;
  outcome_.recorded_errors = true;
}

void Collector::record_processed(std::string_view input) {
  if (!processed_) return;
  auto lock = lock_records();
  // The input and its line feed as one record: never an input without its line end.
  auto written = processed_->write_record({input, "\n"});
  lock.unlock();
  if (!written) report_failure(written.error());
}

void Collector::record_failed(std::string_view message) {
  if (!errors_) return;
  auto lock = lock_records();
  auto written = errors_->write(message);
  lock.unlock();
  if (!written) report_failure(written.error());
}

void Collector::report_failure(const SysError& error) {
  outcome_.failed = true;
  report_io_error(err_, error);
}

bool report_stream_failures() {
  Stream& out = standard_output();
  Stream& err = standard_error();
  for (Stream* stream : {&out, &err}) {
    if (int error = stream->take_failure_report()) {
      report_io_error(err, SysError::from_errno(error));
    }
  }
  return out.failure() != 0 || err.failure() != 0;
}

RunOutcome record_failed_starts(JobReceiver& receiver, Records records) {
  std::vector<JobMessage::Failed> failed;
  for (JobMessage& message : receiver.drain()) {
    if (auto* f = std::get_if<JobMessage::Failed>(&message.value)) failed.push_back(std::move(*f));
  }
  std::stable_sort(failed.begin(), failed.end(),
                   [](const auto& a, const auto& b) { return a.job_id < b.job_id; });

  Stream& err = standard_error();
  RunOutcome outcome;
  outcome.failed = !records.complete() || !failed.empty();
  outcome.recorded_errors = !failed.empty();
  std::optional<DiskBufferWriter>& writer = records.errors;
  if (!writer) return outcome;
  for (const auto& f : failed) {
    if (auto written = writer->write(f.message); !written) report_io_error(err, written.error());
  }
  if (auto flushed = writer->flush(); !flushed) {
    report_io_error(err, flushed.error());
    outcome.failed = true;
  }
  return outcome;
}

namespace {

// Why the bound on the channel never deadlocks: a worker waits only while the bytes in flight
// (queued, or taken but not yet released here) would pass the bound, and a waiting worker
// wakes the collector first. The collector waits on nothing but the channel and its own
// writes: every message it takes is either printed (a wait on standard output or standard
// error, which their readers end) or, for a later job, moved into the hold-back store without
// waiting; its room is released either way, and all of it before the collector sleeps again.
// So whatever a waiting worker waits for is freed by a collector that keeps going. Held-back
// bytes never count, and while the worker whose job has the turn waits no other worker takes
// room before it, so later jobs cannot keep it waiting. Completed and Failed count nothing:
// a start-error report sends its Failed holding the standard-error lock, which the collector
// may need to make room.
//
// Takes messages until every job has ended, or every sender is gone.
void collect(JobReceiver& receiver, std::uint64_t ninputs, Collector& collector) {
  // Room goes back to the workers in steps, not one lock per message.
  constexpr std::size_t release_step = std::size_t{64} << 10;
  std::deque<JobMessage> batch;
  while (collector.counter() < ninputs) {
    // Asleep, the collector is woken only by a message it can print.
    if (!receiver.receive_batch(batch, collector.counter())) {
      collector.release_held_back();
      return;
    }
    std::size_t handled = 0;
    for (JobMessage& message : batch) {
      handled += message.bytes();
      collector.take(std::move(message));
      if (collector.counter() >= ninputs) break;
      if (handled >= release_step) receiver.release(std::exchange(handled, 0));
    }
    receiver.release(handled);
    batch.clear();
    // Output that cannot be written is told while the run goes on, not only at its end.
    (void)report_stream_failures();
  }
}

}  // namespace

RunOutcome receive_messages(JobReceiver receiver, Args args, Records records) {
  Collector collector(standard_output(), standard_error(), std::move(records));
  try {
    collect(receiver, args.ninputs, collector);
  } catch (const std::bad_alloc&) {
    // The exit that follows cannot wait for the jobs, but what was taken reaches the records.
    collector.flush_taken();
    throw;
  }
  collector.finish();
  return collector.outcome();
}

}  // namespace threads
}  // namespace fanrun
