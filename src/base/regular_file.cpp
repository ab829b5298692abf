#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace fanrun {

std::expected<Fd, SysError> open_regular_file(const std::string& path, int flags, mode_t mode) {
  // Without O_NONBLOCK a fifo put in the file's place would hold the open until a peer came.
  Fd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode); }));
  if (!fd) return std::unexpected(SysError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(SysError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(SysError::not_regular_file());
  // O_NONBLOCK does nothing to a regular file, so it may stay set.
  return fd;
}

}  // namespace fanrun
