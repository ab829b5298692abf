#pragma once
// The collector: prints each job's lines in job order and keeps "processed" and "errors".

#include <optional>
#include <string_view>

#include "arguments/args.hpp"
#include "arguments/disk_buffer.hpp"
#include "execution/pipe.hpp"

namespace fanrun::threads {

// "fanrun: I/O error: " and the error's text under the standard-error lock, with no line feed:
// whatever standard error shows next continues on the same line.
void report_io_error(Stream& err, const SysError& error);

// The writer of a data file ("processed", "errors"), or nothing once the reason it could not be
// made has been reported.
std::optional<DiskBufferWriter> open_record_writer(std::string_view name, Stream& err);

// Ungrouped mode reads no messages while the run goes on: the Failed messages of children that
// could not start are still queued after the joins, and become records of "errors" in job order.
void record_failed_starts(JobReceiver& receiver);

void receive_messages(JobReceiver receiver, Args args);

}  // namespace fanrun::threads
