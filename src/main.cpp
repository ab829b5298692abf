// Entry point: set-up, parsing, the run, the final report of "errors" and the exit status.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "arguments/args.hpp"
#include "arguments/jobs.hpp"
#include "base/fd.hpp"
#include "base/line_reader.hpp"
#include "base/signals.hpp"
#include "base/streams.hpp"
#include "base/utf8.hpp"
#include "init/data_dir.hpp"
#include "init/home.hpp"
#include "run.hpp"

namespace fanrun {
namespace {

// Echoes a non-empty "errors" to standard error and ends the process with status 1; returns
// when there is nothing to report.
void report_errors_file() {
  auto path = data_file("errors");
  if (!path) return;
  Fd file(retry_on_eintr([&] { return ::open(path->c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || info.st_size == 0) return;

  Stream::Guard err = standard_error().lock();
  err.write("fanrun: encountered errors during processing:\n");
  LineReader reader(file.get());
  std::string line;
  SysError error;
  // A read error ends the echo: the reader reports its end after it, so this never spins.
  while (reader.next(line, error) == LineReader::Status::Line) {
    if (!utf8::is_valid(line)) continue;
    err.write(line);
    err.write("\n");
  }
  std::_Exit(1);
}

}  // namespace
}  // namespace fanrun

int main(int argc, char** argv) {
  using namespace fanrun;
  // A write to a closed pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything else, and before any other thread exists: every later thread inherits the
  // blocked signals, and a signal that comes while parsing still ends the process.
  signals::start();
  // A standard descriptor that starts closed would be handed out by the next open, and what is
  // meant for it would land in a data file or a child's pipe: park the null device there.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }

  Stream& out = standard_output();
  Stream& err = standard_error();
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
  bool ran_cleanly = run(std::move(args), std::move(*iterator));
  // An interrupted run has printed and recorded every job it started; it ends by the signal.
  if (int signal = signals::run_ends()) {
    out.lock().flush();
    signals::end_by(signal);
  }
  report_errors_file();
  if (!ran_cleanly) {
    out.lock().flush();
    std::_Exit(1);
  }
  return 0;
}
