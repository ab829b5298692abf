#pragma once
// The platform's process start under command: posix_spawnp with the standard streams placed by
// file actions, and the signal state an ordinary command expects.

#include <sys/types.h>

#include <expected>

#include "base/fd.hpp"
#include "base/sys_error.hpp"

namespace fanrun::spawn {

// What one of the child's output streams is connected to.
enum class Output { Inherit, Pipe, Null };

struct Started {
  pid_t pid = -1;
  Fd out;  // the program's reading end when the output is a pipe
  Fd err;
};

// Starts argv[0] (searched in PATH unless it holds a slash) with the null-terminated argument
// vector `argv`. Standard input is always inherited. A file whose format the system refuses (a
// script without "#!", an empty file) runs through /bin/sh with the same arguments, as execvp
// runs it. An exec failure comes back as the error, and the failed child has already been reaped.
std::expected<Started, SysError> start(char* const* argv, Output out, Output err);

}  // namespace fanrun::spawn
