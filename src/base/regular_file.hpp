#pragma once
// Opens a file that must be a regular file: a symbolic link as the last component, or a
// fifo, device or socket in its place, is refused instead of followed or waited on. Or puts a
// new, empty file under a name, leaving whatever was there to whoever holds it open.

#include <sys/types.h>

#include <expected>
#include <string>

#include "base/fd.hpp"
#include "base/sys_error.hpp"

namespace fanrun {

// open(2) with `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; the descriptor is handed out
// only when it names a regular file.
std::expected<Fd, SysError> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// Removes the name and creates a new, empty file under it exclusively, with `flags` plus
// O_CREAT, O_EXCL and O_CLOEXEC. A file that another process holds open under the name is never
// truncated: it only loses its name. Another process may put a file under the name between the
// removal and the creation: then both are tried again, a bounded number of times.
std::expected<Fd, SysError> create_new_file(const std::string& path, int flags, mode_t mode);

}  // namespace fanrun
