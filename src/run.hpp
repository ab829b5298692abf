#pragma once
// The run itself: share the iterator, start one worker per slot, collect, join.

#include "arguments/args.hpp"

namespace fanrun {

// Returns false when a worker could not be started or ended abnormally (already reported).
bool run(Args args, InputIterator iterator);

}  // namespace fanrun
