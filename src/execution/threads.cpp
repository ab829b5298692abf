#include "execution/threads.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arguments/disk_buffer.hpp"
#include "base/decimal.hpp"
#include "base/streams.hpp"
#include "init/home.hpp"

namespace fanrun {

namespace {

// "fanrun: I/O error: " and the text, with no line feed: whatever standard error shows next
// continues on the same line. The caller holds the standard-error lock.
void write_io_error(Stream::Guard& err, const SysError& error) {
  err.write("fanrun: I/O error: ");
  err.write(error_text(error));
}

// One captured line. Without an "errors" writer (it could not be made) a standard-error line
// is still printed; only its record is skipped.
void print_line(const Pipe& pipe, std::uint64_t job_id, DiskBufferWriter* errors, Stream& out,
                Stream& err) {
  Stream::Guard out_guard = out.lock();
  Stream::Guard err_guard = err.lock();
  if (const auto* line = std::get_if<Pipe::Stdout>(&pipe.value)) {
    out_guard.write(line->text);
    out_guard.write("\n");
    return;
  }
  const auto& line = std::get<Pipe::Stderr>(pipe.value);
  err_guard.write(line.text);
  err_guard.write("\n");
  if (errors == nullptr) return;
  const std::string id = decimal(job_id);
  for (std::string_view piece :
       {std::string_view(id), std::string_view(": "), std::string_view(line.input),
        std::string_view(": "), std::string_view(line.text)}) {
    if (auto written = errors->write(piece); !written) {
      write_io_error(err_guard, written.error());
      return;
    }
  }
  if (auto written = errors->write_byte('\n'); !written) write_io_error(err_guard, written.error());
}

// The collector's state: the job whose turn it is, and every message that came before its
// job's turn, kept per job so that a turn finds its messages without a scan.
class Collector {
 public:
  Collector(Stream& out, Stream& err) : out_(out), err_(err) {
    processed_ = threads::open_record_writer("processed", err_);
    errors_ = threads::open_record_writer("errors", err_);
  }

  std::uint64_t counter() const { return counter_; }

  void take(JobMessage message) {
    std::uint64_t id = message.job_id();
    if (id == counter_) {
      handle(std::move(message), id);
      if (id != counter_) drain();
    } else if (id > counter_) {
      held_back_[id].push_back(std::move(message));
    }
    // A message of a job whose turn is over cannot come from a well-behaved worker; it is
    // dropped rather than kept for ever.
  }

  // Every sender is gone before every job ended: what later jobs sent still gets printed and
  // recorded, in job order.
  void release_held_back() {
    std::vector<std::uint64_t> ids;
    ids.reserve(held_back_.size());
    for (const auto& entry : held_back_) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (std::uint64_t id : ids) {
      for (JobMessage& message : held_back_[id]) handle(std::move(message), id);
    }
    held_back_.clear();
  }

  void finish() {
    if (processed_) {
      if (auto flushed = processed_->flush(); !flushed)
        threads::report_io_error(err_, flushed.error());
    }
    if (errors_) {
      if (auto flushed = errors_->flush(); !flushed)
        threads::report_io_error(err_, flushed.error());
    }
  }

 private:
  // Handles one message of job `id`; a Completed or Failed ends the turn of job `counter_`.
  void handle(JobMessage message, std::uint64_t id) {
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, JobMessage::Processing>) {
            print_line(m.output.pipe, id, errors_ ? &*errors_ : nullptr, out_, err_);
          } else if constexpr (std::is_same_v<M, JobMessage::Completed>) {
            record_processed(m.input);
            if (id == counter_) ++counter_;
          } else {
            record_failed(m.message);
            if (id == counter_) ++counter_;
          }
        },
        message.value);
  }

  // The turn has moved on: the jobs whose messages all came early follow one after another,
  // up to the first job that has not ended yet.
  void drain() {
    for (;;) {
      auto found = held_back_.find(counter_);
      if (found == held_back_.end()) return;
      std::vector<JobMessage> messages = std::move(found->second);
      held_back_.erase(found);
      const std::uint64_t id = counter_;
      for (JobMessage& message : messages) {
        handle(std::move(message), id);
        // Nothing of a job follows its last message.
        if (counter_ != id) break;
      }
      if (counter_ == id) return;
    }
  }

  void record_processed(std::string_view input) {
    if (!processed_) return;
    auto written = processed_->write(input);
    if (written) written = processed_->write_byte('\n');
    if (!written) threads::report_io_error(err_, written.error());
  }

  void record_failed(std::string_view message) {
    if (!errors_) return;
    if (auto written = errors_->write(message); !written)
      threads::report_io_error(err_, written.error());
  }

  Stream& out_;
  Stream& err_;
  std::uint64_t counter_ = 0;
  std::unordered_map<std::uint64_t, std::vector<JobMessage>> held_back_;
  std::optional<DiskBufferWriter> processed_;
  std::optional<DiskBufferWriter> errors_;
};

}  // namespace

void Pipe::print_message(std::uint64_t job_id, DiskBufferWriter& errors_writer, Stream& out,
                         Stream& err) const {
  print_line(*this, job_id, &errors_writer, out, err);
}

namespace threads {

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
  auto writer = DiskBuffer{std::move(*path)}.write();
  if (!writer) {
    report_io_error(err, writer.error());
    return std::nullopt;
  }
  return std::move(*writer);
}

void record_failed_starts(JobReceiver& receiver) {
  std::vector<JobMessage::Failed> failed;
  for (JobMessage& message : receiver.drain()) {
    if (auto* f = std::get_if<JobMessage::Failed>(&message.value)) failed.push_back(std::move(*f));
  }
  if (failed.empty()) return;
  std::stable_sort(failed.begin(), failed.end(),
                   [](const auto& a, const auto& b) { return a.job_id < b.job_id; });

  Stream& err = standard_error();
  auto writer = open_record_writer("errors", err);
  if (!writer) return;
  for (const auto& f : failed) {
    if (auto written = writer->write(f.message); !written) report_io_error(err, written.error());
  }
  if (auto flushed = writer->flush(); !flushed) report_io_error(err, flushed.error());
}

void receive_messages(JobReceiver receiver, Args args) {
  Collector collector(standard_output(), standard_error());
  std::deque<JobMessage> batch;
  bool senders_gone = false;
  while (collector.counter() < args.ninputs) {
    if (!receiver.receive_batch(batch)) {
      senders_gone = true;
      break;
    }
    for (JobMessage& message : batch) {
      collector.take(std::move(message));
      if (collector.counter() >= args.ninputs) break;
    }
    batch.clear();
  }
  if (senders_gone) collector.release_held_back();
  collector.finish();
}

}  // namespace threads
}  // namespace fanrun
