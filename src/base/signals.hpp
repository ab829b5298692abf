#pragma once
// Interrupt, termination and hang-up signals, received in one place: a thread of their own
// waits for them, so no work ever runs inside an asynchronous handler. Before and after the
// run a signal ends the process at once. During the run the first one stops it: no new job
// starts, the signal is passed on to every running child, and the run ends as usual before the
// process ends by that signal; a second one kills the children and ends the process at once.

#include <sys/types.h>

namespace fanrun::signals {

// Blocks the three signals (those the process did not inherit as ignored) in the calling
// thread, and so in every thread started after it, and starts the thread that receives them.
// Called first thing, while no other thread exists.
void start();

// From now on a signal stops the run instead of ending the process.
void run_begins();
// From now on a signal ends the process at once. Returns the signal that stopped the run, or 0.
int run_ends();

// A signal has stopped the run: take no new job.
bool stopping();

// Ends the process by `signal`, with its default action, as if it had never been caught.
[[noreturn]] void end_by(int signal);

// Every child is known from its start until it has ended: registered once it has started (and
// sent the stopping signal at once when it started too late to see it), and unregistered once it
// has exited but before it is reaped, so a signal never reaches a pid that was reused.
void child_started(pid_t pid);
void child_ended(pid_t pid);

}  // namespace fanrun::signals
