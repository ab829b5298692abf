#pragma once
// The messages a worker sends to the collector, and the capture of one child's output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/streams.hpp"
#include "execution/command.hpp"

namespace fanrun {

class DiskBufferWriter;

// Captured output: `text` is one or more whole lines, each ending in a line feed.
struct Pipe {
  struct Stdout {
    std::string text;
  };
  struct Stderr {
    std::string input;
    std::string text;
  };
  std::variant<Stdout, Stderr> value;

  // Prints the lines (standard-output lock, then standard-error lock) and, for lines of
  // standard error, appends one record per line to "errors".
  void print_message(std::uint64_t job_id, DiskBufferWriter& errors_writer, Stream& out,
                     Stream& err) const;
};

struct JobOutput {
  std::uint64_t job_id;
  Pipe pipe;
};

struct JobMessage {
  struct Processing {
    JobOutput output;
  };
  struct Completed {
    std::uint64_t job_id;
    std::string input;
  };
  struct Failed {
    std::uint64_t job_id;
    std::string message;
  };
  std::variant<Processing, Completed, Failed> value;

  std::uint64_t job_id() const;
  // What the message counts against the channel's bound: the texts of captured output.
  // Completed and Failed count nothing, so they never wait (a start-error report sends its
  // Failed with the standard-error lock held).
  std::size_t bytes() const;
};

using JobChannel = Channel<JobMessage>;
using JobSender = JobChannel::Sender;
using JobReceiver = JobChannel::Receiver;

// The most bytes of captured output on their way from the workers to the collector.
inline constexpr std::size_t job_channel_bound = std::size_t{4} << 20;

namespace pipe {
// Sends the complete lines of each read as one message: every standard-output line, then
// every standard-error line, then one Completed. A send waits while the channel is full.
void output(Child& child, std::uint64_t job_id, std::string input, const JobSender& sender,
            bool quiet);
}  // namespace pipe

}  // namespace fanrun
