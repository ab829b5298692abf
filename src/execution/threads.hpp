#pragma once
// The collector: prints each job's lines in job order and keeps "processed" and "errors".

#include "arguments/args.hpp"
#include "execution/pipe.hpp"

namespace fanrun::threads {

void receive_messages(JobReceiver receiver, Args args);

}  // namespace fanrun::threads
