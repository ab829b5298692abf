// Entry point: set-up, parsing, the run, the final report of "errors" and the exit status.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "arguments/args.hpp"
#include "arguments/jobs.hpp"
#include "base/fd.hpp"
#include "base/line_reader.hpp"
#include "base/regular_file.hpp"
#include "base/signals.hpp"
#include "base/streams.hpp"
#include "base/thread_stack.hpp"
#include "base/utf8.hpp"
#include "execution/threads.hpp"
#include "init/data_dir.hpp"
#include "init/home.hpp"
#include "run.hpp"

namespace fanrun {
namespace {

// Only these say that something other than a regular file sits where "errors" should be (a
// link, a fifo, a socket); a file that is missing or cannot be read counts as empty.
bool is_refusal(const SysError& error) {
  return error == SysError::not_regular_file() || error.code == ELOOP || error.code == ENXIO;
}

// Echoes a non-empty "errors" to standard error and ends the process with status 1. Returns
// true when there is nothing to report, false when the file was refused (reported).
bool report_errors_file() {
  auto path = data_file("errors");
  if (!path) return true;
  auto file = open_regular_file(*path, O_RDONLY);
  if (!file) {
    if (!is_refusal(file.error())) return true;
    threads::report_io_error(standard_error(), file.error());
    return false;
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || info.st_size == 0) return true;

  Stream::Guard err = standard_error().lock();
  err.write("fanrun: encountered errors during processing:\n");
  // The lines go out in large writes, not two per line.
  static char echo[64 * 1024];
  std::size_t used = 0;
  auto put = [&](std::string_view bytes) {
    if (used + bytes.size() > sizeof echo) {
      err.write(std::string_view(echo, used));
      used = 0;
    }
    if (bytes.size() > sizeof echo) {
      err.write(bytes);
      return;
    }
    std::memcpy(echo + used, bytes.data(), bytes.size());
    used += bytes.size();
  };
  LineReader reader(file->get());
  std::string line;
  SysError error;
  // A read error ends the echo: the reader reports its end after it, so this never spins.
  while (reader.next(line, error) == LineReader::Status::Line) {
    if (!utf8::is_valid(line)) continue;
    put(line);
    put("\n");
  }
  if (used > 0) err.write(std::string_view(echo, used));
  std::_Exit(1);
}

int run_program(int argc, char** argv) {
  // A standard descriptor that starts closed would be handed out by the next open, and what is
  // meant for it would land in a data file or a child's pipe: park the null device there.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }

  Stream& out = standard_output();
  Stream& err = standard_error();
  // A reader that goes away stops the run, as it stops any command cut short by a pipe.
  out.on_broken_pipe(signals::stop_for_broken_pipe);
  {
    Stream::Guard guard = err.lock();
    if (auto prepared = init::prepare_data_directory(); !prepared) {
      report_init_error(std::move(prepared.error()), guard);
    }
  }

  Args args;
  args.ncores = online_cpu_count();
  auto iterator = args.parse(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!iterator) report_parse_error(std::move(iterator.error()));

  signals::run_begins();
  const RunVerdict verdict = run(std::move(args), std::move(*iterator));
  bool ran_cleanly = verdict.clean;
  // An interrupted run has printed and recorded every job it started; it ends by the signal.
  if (int signal = signals::run_ends()) {
    out.lock().flush();
    signals::end_by(signal);
  }
  out.lock().flush();
  if (threads::report_stream_failures()) ran_cleanly = false;
  // Only a run with records of its own echoes "errors", mixed as they may be with another's.
  if (verdict.recorded_errors && !report_errors_file()) ran_cleanly = false;
  if (!ran_cleanly) std::_Exit(1);
  return 0;
}

}  // namespace
}  // namespace fanrun

int main(int argc, char** argv) {
  using namespace fanrun;
  // Before any thread exists, so that every one gets it.
  thread_stack::set_default();
  // A write to a closed pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit must fail with EFBIG, reported like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // Before any other thread exists: every later thread inherits the blocked signals, and a
  // signal that comes while parsing still ends the process.
  signals::start();
  try {
    return run_program(argc, argv);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}
