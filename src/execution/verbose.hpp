/*
 * Writes one whole line to `out` as a job begins or ends.
 */
#pragma once

#include <string_view>

#include "base/streams.hpp"

namespace fanrun::verbose {

void processing_task(Stream& out, std::string_view job_id, std::string_view total,
                     std::string_view input);
// Workers call this even when the child could not start.
void task_complete(Stream& out, std::string_view job_id, std::string_view total,
                   std::string_view input);

}  // namespace fanrun::verbose
