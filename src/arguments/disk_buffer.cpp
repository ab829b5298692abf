#include "arguments/disk_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// Writes the pieces one after another; `written` tells how much reached the file, also when
// the write fails.
std::expected<void, SysError> write_pieces(int fd, std::span<const std::string_view> pieces,
                                           std::size_t& written) {
  written = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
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

// A descriptor whose file cannot be told counts as another file.
bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::expected<int, SysError> DiskBufferWriter::target(Fd& opened) const {
  if (fd_ >= 0) return fd_;
  auto reopened = open_regular_file(path_, O_WRONLY | O_APPEND);
  // A name that another run's set-up or the user removed is made again: the records go into
  // whichever file has the name, and the run goes on without an error of its own.
  if (!reopened && reopened.error() == SysError::from_errno(ENOENT)) {
    reopened = open_regular_file(path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
  }
  if (!reopened) return std::unexpected(reopened.error());
  opened = std::move(*reopened);
  return opened.get();
}

bool DiskBufferWriter::discard_front(std::size_t n) {
  if (n == len_) {
    len_ = 0;
    records_ = 0;
    return false;
  }
  std::size_t gone = 0;
  while (gone < records_ && ends_[gone] <= n) ++gone;
  const bool inside = gone < records_ && n > (gone == 0 ? 0 : ends_[gone - 1]);
  for (std::size_t i = gone; i < records_; ++i) {
    ends_[i - gone] = static_cast<std::uint16_t>(ends_[i] - n);
  }
  records_ -= gone;
  std::memmove(data_.get(), data_.get() + n, len_ - n);
  len_ -= n;
  return inside;
}

std::expected<std::size_t, SysError> DiskBufferWriter::append_pending() {
  Fd opened;
  auto fd = target(opened);
  if (!fd) return std::unexpected(fd.error());
  bool cut_before = false;
  if (cut_in_) {
    // A cut record's rest goes only into the file it was cut in; a file put under the name
    // since gets the whole records after it, never a piece of one.
    cut_before = same_file(cut_in_.get(), *fd);
    if (!cut_before) {
      if (!rest_.empty()) {
        std::string().swap(rest_);
      } else if (records_ > 0) {
        discard_front(ends_[0]);
      }
    }
    cut_in_.reset();
  }
  const std::string_view pending[] = {rest_, std::string_view(data_.get(), len_)};
  std::size_t written = 0;
  auto appended = write_pieces(*fd, pending, written);
  const std::size_t total = written;
  // What reached the file leaves the writer, so a retry never writes it twice.
  const std::size_t from_rest = std::min(written, rest_.size());
  if (from_rest == rest_.size()) {
    std::string().swap(rest_);
  } else {
    rest_.erase(0, from_rest);
  }
  written -= from_rest;
  const bool cut_in_buffer = written > 0 && discard_front(written);
  if (!appended) {
    // Whatever the write stopped inside waits for this file: the record in `rest_`, a record
    // of the buffer, or, when nothing was written, the cut that was waiting already.
    const bool cut = !rest_.empty() || cut_in_buffer || (total == 0 && cut_before);
    if (cut) cut_in_ = std::move(opened);
    return std::unexpected(appended.error());
  }
  return total;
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
    if (total > 0) ends_[records_++] = static_cast<std::uint16_t>(len_);
  };
  if (len_ + total <= capacity) {
    take();
    return {};
  }
  if (len_ > 0 || !rest_.empty()) {
    if (auto ok = append_pending(); !ok) return std::unexpected(ok.error());
  }
  if (total <= capacity) {
    take();
    return {};
  }
  // Longer than the buffer: straight to the file, after everything given before it.
  Fd opened;
  auto fd = target(opened);
  if (!fd) return std::unexpected(fd.error());
  std::size_t written = 0;
  auto appended = write_pieces(*fd, std::span(pieces.begin(), pieces.size()), written);
  if (!appended && written > 0) {
    // Cut by a short write: the rest goes on from there with the next append into this file.
    for (std::string_view piece : pieces) {
      const std::size_t skip = std::min(written, piece.size());
      rest_.append(piece.substr(skip));
      written -= skip;
    }
    cut_in_ = std::move(opened);
  }
  return appended;
}

std::expected<std::size_t, SysError> DiskBufferWriter::flush() {
  if (rest_.empty() && len_ == 0) return 0;
  return append_pending();
}

}  // namespace fanrun
