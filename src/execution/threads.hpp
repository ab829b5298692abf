#pragma once
// The collector: prints each job's lines in job order and keeps "processed" and "errors".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arguments/args.hpp"
#include "arguments/disk_buffer.hpp"
#include "execution/pipe.hpp"
#include "execution/records.hpp"

namespace fanrun::threads {

// What the collector learnt about the run, kept in memory: the exit status must not depend on
// reading "errors" back, which a job may have removed or a failed append left short.
struct RunOutcome {
  // A child could not start, a standard-error line was captured, or a record could not be
  // written (its writer could not be made, an append or a flush failed).
  bool failed = false;
  // The run put, or tried to put, records of its own into "errors" (a child that could not
  // start, a captured standard-error line): only such a run reports what the file holds.
  bool recorded_errors = false;
  std::uint64_t ended = 0;  // jobs whose Completed or Failed message was handled
};

// A standard stream that could not be written for any other reason than a closed descriptor
// or a reader that went away is reported once, in the form above. True when either stream has
// failed so far.
bool report_stream_failures();

// Ungrouped mode reads no messages while the run goes on: the Failed messages of children that
// could not start are still queued after the joins, and become records of "errors" in job order.
RunOutcome record_failed_starts(JobReceiver& receiver, Records records);

// The collector's state: the job whose turn it is, and what later jobs sent before their
// turn, kept per job in one buffer for each stream.
class Collector {
 public:
  Collector(Stream& out, Stream& err, Records records);
  Collector(Stream& out, Stream& err) : Collector(out, err, Records::open(err)) {}
  // Its writers are known by address to an exit that cannot wait.
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  ~Collector();

  // The job whose turn it is.
  std::uint64_t counter() const { return counter_; }

  // Prints and records a message of the job whose turn it is at once, and then whatever later
  // jobs have waiting whose turn comes with it; holds back a message of a later job.
  void take(JobMessage message);

  // Every sender is gone before every job ended: what later jobs sent still gets printed and
  // recorded, in job order.
  void release_held_back();

  // The final flushes of "processed" and "errors".
  void finish();
  // The same, for an exit that follows at once: failures go unreported.
  void flush_taken();

  // The collector's work: every message taken counts once, and every held-back job once more
  // when its turn comes, however many are held back.
  std::uint64_t examined() const { return examined_; }

  const RunOutcome& outcome() const { return outcome_; }

 private:
  // Held lines of one stream, in parts of about a mebibyte: growing copies at most one part,
  // so memory stays close to what is held.
  class HeldLines {
   public:
    // Takes the lines: moved in when they start a part, else copied to the end of the last.
    void append(std::string& lines);
    const std::vector<std::string>& parts() const { return parts_; }

   private:
    std::vector<std::string> parts_;
  };

  struct HeldJob {
    HeldLines out;  // its standard-output lines
    HeldLines err;  // its standard-error lines
    // The input of its records and of "processed"; for a failed start, its errors record.
    std::string input;
    enum class End : unsigned char { Open, Completed, Failed } end = End::Open;
  };

  void handle(JobMessage message);
  void hold(std::uint64_t id, JobMessage message);
  void drain();
  // Prints and records a held-back job; true when it has ended.
  bool release(std::uint64_t id, HeldJob& job);
  // A job has records for "errors" (a failed start, standard-error lines): the run fails, and
  // reports the file at its end.
  void note_error_records();
  void record_processed(std::string_view input);
  void record_failed(std::string_view message);
  void report_failure(const SysError& error);

  Stream& out_;
  Stream& err_;
  std::uint64_t counter_ = 0;
  std::uint64_t examined_ = 0;
  std::unordered_map<std::uint64_t, HeldJob> held_back_;
  std::optional<DiskBufferWriter> processed_;
  std::optional<DiskBufferWriter> errors_;
  RunOutcome outcome_;
};

// Receives until every job has ended, releasing each message's room in the channel once it
// has been printed or held back.
RunOutcome receive_messages(JobReceiver receiver, Args args, Records records);
inline RunOutcome receive_messages(JobReceiver receiver, Args args) {
  Records records = Records::open(standard_error());
  return receive_messages(std::move(receiver), std::move(args), std::move(records));
}

}  // namespace fanrun::threads
