#pragma once
// Opens a file that must be a regular file: a symbolic link as the last component, or a
// fifo, device or socket in its place, is refused instead of followed or waited on.

#include <sys/types.h>

#include <expected>
#include <string>

#include "base/fd.hpp"
#include "base/sys_error.hpp"

namespace fanrun {

// open(2) with `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; the descriptor is handed out
// only when it names a regular file.
std::expected<Fd, SysError> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

}  // namespace fanrun
