#include "arguments/disk_buffer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/regular_file.hpp"

namespace fanrun {

std::expected<DiskBufferWriter, SysError> DiskBufferWriter::open(std::string path, int flags) {
  auto fd = open_regular_file(path, O_WRONLY | O_CREAT | flags, 0666);
  if (!fd) return std::unexpected(fd.error());
  return DiskBufferWriter(std::move(path));
}

std::expected<DiskBufferWriter, SysError> DiskBuffer::write() && {
  return DiskBufferWriter::open(std::move(path), 0);
}

std::expected<DiskBufferWriter, SysError> DiskBuffer::write_emptied() && {
  return DiskBufferWriter::open(std::move(path), O_TRUNC);
}

std::expected<void, SysError> DiskBufferWriter::append(std::span<const std::string_view> pieces,
                                                       std::size_t& written) const {
  written = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  Fd opened;
  int fd = fd_;
  if (fd < 0) {
    auto reopened = open_regular_file(path_, O_WRONLY | O_APPEND);
    // A name that another run's set-up or the user removed is made again: the records go into
    // whichever file has the name, and the run goes on without an error of its own.
    if (!reopened && reopened.error() == SysError::from_errno(ENOENT)) {
      reopened = open_regular_file(path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
    }
    if (!reopened) return std::unexpected(reopened.error());
    opened = std::move(*reopened);
    fd = opened.get();
  }
  while (written < total) {
    // The pieces not yet written, the first one from where the last write stopped.
    iovec parts[8];
    std::size_t count = 0;
    std::size_t skip = written;
    for (std::string_view piece : pieces) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      parts[count++] = iovec{const_cast<char*>(piece.data() + skip), piece.size() - skip};
      skip = 0;
      if (count == std::size(parts)) break;
    }
    ssize_t n = retry_on_eintr([&] { return ::writev(fd, parts, static_cast<int>(count)); });
    if (n < 0) return std::unexpected(SysError::last());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, SysError> DiskBufferWriter::append_pending() {
  const std::string_view pending[] = {rest_, std::string_view(data_.get(), len_)};
  std::size_t written = 0;
  auto appended = append(pending, written);
  // What reached the file leaves the writer, so a retry never writes it twice.
  const std::size_t from_rest = std::min(written, rest_.size());
  if (from_rest == rest_.size()) {
    std::string().swap(rest_);
  } else {
    rest_.erase(0, from_rest);
  }
  written -= from_rest;
  if (written > 0) {
    std::memmove(data_.get(), data_.get() + written, len_ - written);
    len_ -= written;
  }
  return appended;
}

std::expected<void, SysError> DiskBufferWriter::write_record(
    std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  auto take = [&] {
    for (std::string_view piece : pieces) {
      if (!piece.empty()) std::memcpy(data_.get() + len_, piece.data(), piece.size());
      len_ += piece.size();
    }
  };
  if (len_ + total <= capacity) {
    take();
    return {};
  }
  if (len_ > 0 || !rest_.empty()) {
    if (auto ok = append_pending(); !ok) return ok;
  }
  if (total <= capacity) {
    take();
    return {};
  }
  // Longer than the buffer: straight to the file, after everything given before it.
  std::size_t written = 0;
  auto appended = append(std::span(pieces.begin(), pieces.size()), written);
  if (!appended && written > 0) {
    // Cut by a short write: the rest goes on from there with the next append.
    for (std::string_view piece : pieces) {
      const std::size_t skip = std::min(written, piece.size());
      rest_.append(piece.substr(skip));
      written -= skip;
    }
  }
  return appended;
}

std::expected<std::size_t, SysError> DiskBufferWriter::flush() {
  const std::size_t n = rest_.size() + len_;
  if (n == 0) return 0;
  if (auto ok = append_pending(); !ok) return std::unexpected(ok.error());
  return n;
}

}  // namespace fanrun
