#pragma once
// Starting one child per job: through "sh" "-c", or split into a program and its arguments.

#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/sys_error.hpp"
#include "base/fd.hpp"

namespace fanrun {

// A running child and the program's reading ends of its pipes.
struct Child {
  pid_t pid = -1;
  Fd out;  // absent when quiet
  Fd err;
};

namespace command {

// The no-shell cut: spaces separate, double quotes group, backslashes escape.
std::vector<std::string> split_into_args(std::string_view command);

// Starts the child with its standard error piped and its standard output piped (or sent to
// the null device when quiet). Does not wait. Gives SysError::run_stopped() once the run has
// stopped, as does the function below.
std::expected<Child, SysError> get_command_output(std::string_view command, bool uses_shell,
                                                  bool quiet);

// Starts the child with the program's own streams (standard output to the null device when
// quiet) and waits for it; the wait status.
std::expected<int, SysError> get_command_status(std::string_view command, bool uses_shell,
                                                bool quiet);

// Waits for a child started by get_command_output; the wait status.
std::expected<int, SysError> wait_for(Child& child);

}  // namespace command
}  // namespace fanrun
