#pragma once
// Interrupt, termination and hang-up signals, received in one place: a thread of their own
// waits for them, so no work ever runs inside an asynchronous handler. Before and after the
// run a signal ends the process at once. During the run the first one stops it: no new job
// starts, the signal is passed on to every running child it did not reach already, and the run
// ends as usual before the process ends by that signal. The same signal again within a quarter
// of a second is the same request; any later or other one kills the children and ends the
// process at once.
//
// Who a signal already reached: one sent by a process is passed on to every child. One sent by
// the terminal reached its foreground group, which is this process's group: it is passed on to
// the children that left it (a job that leads a group of its own). A terminal's hang-up that
// reaches this process as its session's leader reached nobody else: it goes to every child.

#include <sys/types.h>

#include <cstddef>

namespace fanrun::signals {

// Blocks the three signals (those the process did not inherit as ignored) in the calling
// thread, and so in every thread started after it, and starts the thread that receives them.
// Called first thing, while no other thread exists.
void start();

// From now on a signal stops the run instead of ending the process.
void run_begins();
// From now on a signal ends the process at once. Returns the signal that stopped the run, or 0.
int run_ends();

// Room for `count` running children, so that registering one never allocates. Called before
// the first child starts; may throw std::bad_alloc.
void make_room_for_children(std::size_t count);

// A signal has stopped the run, or is on its way to: take no new job. A stop signal still
// pending for the process counts, and from then on the run ends by it.
bool stopping();

// Standard output lost its reader during the run: stop as for a signal, and end by SIGPIPE once
// the started jobs are done. Nothing is sent to the children: their captures stop reading
// standard output instead (below), so a child writing there meets the broken pipe as it would
// writing to the pipe itself, grandchildren included. Outside the run it does nothing.
void stop_for_broken_pipe();

// Readable from the moment standard output lost its reader during the run, and for good, so a
// capture can wait on it beside the child's pipes. -1 before the run, or when it could not be
// made (the stop itself happens all the same).
int broken_pipe_fd();

// When standard output is a pipe, a thread of its own waits for its reader to go away and then
// stops the run as above: for a run whose children write there straight, so that the program
// itself never learns of it from a write. Costs nothing per job.
void watch_standard_output();

// What an exit that cannot wait for the running jobs still does once their children are
// killed, from whatever thread takes that exit: write out what was taken for the records. Set
// before the run's first job; the function allocates nothing and never returns to the caller's
// locks (it may keep its own for good).
void set_final_flush(void (*flush)());

// Ends the process by `signal`, with its default action, as if it had never been caught.
[[noreturn]] void end_by(int signal);

// Ends the process at once with `status`, leaving no child behind, after the final flush: the
// same path as a second signal. Allocates nothing.
[[noreturn]] void kill_children_and_exit(int status);

// Every child is known from the moment its start begins until it has ended. A start holds a
// ChildStart around the call that creates the process, so an exit that kills the children waits
// for it; a child registered after that exit began is sent SIGKILL, and one registered after
// the stop gets the stop signal by the rule above. Once a stop has been taken no start begins.
// A child is unregistered once it has exited but before it is reaped, so a signal never
// reaches a pid that was reused.
class ChildStart {
 public:
  // Never returns once the process is being torn down: no new child may start then.
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // False when the run has stopped: no child may be started.
  bool allowed() const { return open_; }

  // The start created `pid`; it is registered and the start is over.
  void started(pid_t pid);

 private:
  bool open_ = true;
};

void child_ended(pid_t pid);

}  // namespace fanrun::signals
