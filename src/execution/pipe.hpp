#pragma once
// The messages a worker sends to the collector, and the capture of one child's output.

#include <cstdint>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "execution/command.hpp"
#include "base/streams.hpp"

namespace fanrun {

class DiskBufferWriter;

struct Pipe {
  struct Stdout { std::string text; };
  struct Stderr { std::string input; std::string text; };
  std::variant<Stdout, Stderr> value;

  // Prints the line (standard-output lock, then standard-error lock) and, for a line of
  // standard error, appends its record to "errors".
  void print_message(std::uint64_t job_id, DiskBufferWriter& errors_writer, Stream& out,
                     Stream& err) const;
};

struct JobOutput {
  std::uint64_t job_id;
  Pipe pipe;
};

struct JobMessage {
  struct Processing { JobOutput output; };
  struct Completed { std::uint64_t job_id; std::string input; };
  struct Failed { std::uint64_t job_id; std::string message; };
  std::variant<Processing, Completed, Failed> value;

  std::uint64_t job_id() const;
};

using JobChannel = Channel<JobMessage>;
using JobSender = JobChannel::Sender;
using JobReceiver = JobChannel::Receiver;

namespace pipe {
// Sends every standard-output line, then every standard-error line, then one Completed.
void output(Child& child, std::uint64_t job_id, std::string input, const JobSender& sender,
            bool quiet);
}  // namespace pipe

}  // namespace fanrun
