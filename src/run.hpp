#pragma once
// The run itself: share the iterator, start one worker per slot, collect, join.

#include "arguments/args.hpp"

namespace fanrun {

// What the run learnt about itself, from its own facts only: another run's records in the
// shared files must not judge it.
struct RunVerdict {
  // False when anything of the run failed (already reported): a worker that could not be
  // started or ended abnormally, a child that could not start, a captured standard-error line,
  // a record that could not be written, or jobs that never ran or never ended.
  bool clean = true;
  // The run put, or tried to put, records of its own into "errors".
  bool recorded_errors = false;
};

RunVerdict run(Args args, InputIterator iterator);

// Out of memory: a line that says so, with nothing allocated, the children killed, what the
// records hold written out, and status 1 instead of an abort.
[[noreturn]] void out_of_memory();

}  // namespace fanrun
