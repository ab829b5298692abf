#include "execution/verbose.hpp"

namespace fanrun::verbose {
namespace {

// One progress line under the standard-output lock, so it never mixes with other lines of
// the program. Write failures change nothing: the remaining pieces still go out.
void progress_line(Stream& out, std::string_view prefix, std::string_view job_id,
                   std::string_view total, std::string_view input) {
  Stream::Guard guard = out.lock();
  guard.write(prefix);
  guard.write(job_id);
  guard.write(" of ");
  guard.write(total);
  guard.write(": '");
  guard.write(input);
  guard.write("'\n");
}

}  // namespace

void processing_task(Stream& out, std::string_view job_id, std::string_view total,
                     std::string_view input) {
  progress_line(out, "fanrun: processing task #", job_id, total, input);
}

void task_complete(Stream& out, std::string_view job_id, std::string_view total,
                   std::string_view input) {
  progress_line(out, "fanrun:  completed task #", job_id, total, input);
}

}  // namespace fanrun::verbose
