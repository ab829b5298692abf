#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<Fd, SysError> create_new_file(const std::string& path, int flags, mode_t mode) {
  // Each retry means that another process made a file under the name meanwhile, which each
  // run does a few times at most: the bound only keeps a process that does nothing else from
  // holding this one for ever.
  constexpr int attempts = 1000;
  for (int attempt = 1;; ++attempt) {
    // Gone already (never made, or removed by another run) is as good as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError::last());
    Fd fd(retry_on_eintr(
        [&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode); }));
    if (fd) return fd;
    if (errno != EEXIST || attempt == attempts) return std::unexpected(SysError::last());
  }
}

}  // namespace fanrun
