#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.hpp"
#include "base/signals.hpp"
#include "base/streams.hpp"
#include "base/sys_error.hpp"
#include "execution/execute.hpp"
#include "execution/pipe.hpp"
#include "execution/threads.hpp"
#include "execution/worker.hpp"

namespace fanrun {
namespace {

void report_worker_fault(std::string_view what) {
  Stream::Guard guard = standard_error().lock();
  guard.write("fanrun: ");
  guard.write(what);
  guard.write("\n");
}

// The thread body: a worker that ends by an exception must not end the process or go unseen;
// its context (and so its sender) is released on the way out either way.
void run_worker(WorkerContext context, bool commands, std::uint64_t slot,
                std::atomic<bool>& faulted) {
  try {
    if (commands) {
      commands_worker(std::move(context));
    } else {
      template_worker(std::move(context));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the report allocates nothing (a slot's digits fit in a short string), and
    // the run cannot go on without this worker's job.
    {
      Stream::Guard guard = standard_error().lock();
      guard.write("fanrun: worker thread ");
      guard.write(decimal(slot));
      guard.write(" failed: out of memory\n");
    }
    signals::kill_children_and_exit(1);
  } catch (const std::exception& error) {
    faulted = true;
    report_worker_fault("worker thread " + decimal(slot) + " failed: " + error.what());
  } catch (...) {
    faulted = true;
    report_worker_fault("worker thread " + decimal(slot) + " failed");
  }
}

}  // namespace

void out_of_memory() {
  standard_error().lock().write("fanrun: out of memory\n");
  // The run cannot wait for its jobs, so their children must not outlive it.
  signals::kill_children_and_exit(1);
}

namespace {

// The run, with the threads it starts kept by the caller.
RunVerdict run_jobs(Args args, InputIterator iterator, std::vector<std::thread>& workers) {
  args.ninputs = iterator.total();
  SharedIteratorHandle shared = std::make_shared<SharedIterator>(std::move(iterator));
  auto [sender, receiver] = JobChannel::make(job_channel_bound);
  // A slot that could get no input would have nothing to show: at most one worker per input,
  // so a huge job count costs nothing.
  const std::uint64_t nworkers = std::min(args.ncores, args.ninputs);
  workers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nworkers, 4096)));
  // A worker runs one child at a time.
  signals::make_room_for_children(static_cast<std::size_t>(nworkers));

  if (args.verbose) {
    Stream::Guard out = standard_output().lock();
    out.write("fanrun: processing ");
    out.write(decimal(args.ninputs));
    out.write(" inputs on ");
    out.write(decimal(args.ncores));
    out.write(" threads\n");
  }

  // Before any job runs: making the writers empties both files.
  threads::Records records = threads::Records::open(standard_error());
  signals::set_final_flush(threads::flush_records_for_exit);
  // The children write to standard output themselves: its reader going away is noticed there.
  if (!args.grouped) signals::watch_standard_output();

  std::atomic<bool> faulted = false;
  bool clean = true;
  for (std::uint64_t slot = 1; slot <= nworkers; ++slot) {
    // The commands form carries no slot and no tokens.
    const bool commands = args.inputs_are_commands;
    WorkerContext context{
        .slot = commands ? 0 : slot,
        .ninputs = args.ninputs,
        .grouped = args.grouped,
        .inputs_are_commands = commands,
        .uses_shell = args.uses_shell,
        .quiet = args.quiet,
        .verbose = args.verbose,
        .tokens = commands ? std::vector<Token>() : args.tokens,
        .iterator = shared,
        .sender = sender,
    };
    try {
      workers.emplace_back(run_worker, std::move(context), args.inputs_are_commands, slot,
                           std::ref(faulted));
    } catch (const std::system_error& error) {
      // The platform refuses more threads: the started ones do the work, the run fails.
      report_worker_fault("could not start worker thread " + decimal(slot) + ": " +
                          error_text(SysError::from_errno(error.code().value())));
      clean = false;
      break;
    }
  }
  // With only the workers holding senders, the collector also ends when every worker is gone.
  { JobSender released = std::move(sender); }

  const std::uint64_t ninputs = args.ninputs;
  const bool no_slots = args.ncores == 0;
  const bool collected = args.grouped && !workers.empty();
  threads::RunOutcome outcome;
  if (collected) {
    outcome = threads::receive_messages(std::move(receiver), std::move(args), std::move(records));
  }
  for (std::thread& worker : workers) worker.join();
  if (!collected) outcome = threads::record_failed_starts(receiver, std::move(records));

  // The iterator may end before every input was handed out ("unprocessed" cut short or failing
  // to read): those jobs never ran, and the run must not look complete. A job count of 0 runs
  // nothing on purpose, and a run stopped by a signal ends by that signal instead.
  std::uint64_t handed_out = 0;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    handed_out = shared->iterator.curr();
  }
  if (handed_out < ninputs && !no_slots && !signals::stopping()) {
    Stream::Guard guard = standard_error().lock();
    guard.write("fanrun: " + decimal(ninputs - handed_out) + " of " + decimal(ninputs) +
                " jobs never ran\n");
    clean = false;
  }
  if (collected && outcome.ended < ninputs) clean = false;
  return {clean && !faulted && !outcome.failed, outcome.recorded_errors};
}

}  // namespace

RunVerdict run(Args args, InputIterator iterator) {
  // Out of the try block: joinable threads unwound by an exception would end the process by
  // abort, and the out-of-memory exit below never returns.
  std::vector<std::thread> workers;
  try {
    return run_jobs(std::move(args), std::move(iterator), workers);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace fanrun
