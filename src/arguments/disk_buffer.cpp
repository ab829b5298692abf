#include "arguments/disk_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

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

std::expected<void, SysError> DiskBufferWriter::append(std::string_view bytes,
                                                       std::size_t& written) const {
  written = 0;
  Fd opened;
  int fd = fd_;
  if (fd < 0) {
    // Never O_CREAT: a data file removed during the run is not made again.
    auto reopened = open_regular_file(path_, O_WRONLY | O_APPEND);
    if (!reopened) return std::unexpected(reopened.error());
    opened = std::move(*reopened);
    fd = opened.get();
  }
  while (written < bytes.size()) {
    ssize_t n =
        retry_on_eintr([&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
    if (n < 0) return std::unexpected(SysError::last());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, SysError> DiskBufferWriter::append_buffer() {
  std::size_t written = 0;
  auto appended = append(std::string_view(data_.get(), len_), written);
  // What reached the file leaves the buffer, so a retry never writes it twice.
  if (written > 0) {
    std::memmove(data_.get(), data_.get() + written, len_ - written);
    len_ -= written;
  }
  return appended;
}

std::expected<void, SysError> DiskBufferWriter::write(std::string_view bytes) {
  if (len_ + bytes.size() <= capacity) {
    if (!bytes.empty()) std::memcpy(data_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }
  if (len_ > 0) {
    if (auto ok = append_buffer(); !ok) return ok;
  }
  if (bytes.size() <= capacity) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
    len_ = bytes.size();
    return {};
  }
  std::size_t written = 0;
  return append(bytes, written);
}

std::expected<void, SysError> DiskBufferWriter::write_byte(char byte) {
  if (len_ == capacity) {
    if (auto ok = append_buffer(); !ok) return ok;
  }
  data_[len_++] = byte;
  return {};
}

std::expected<std::size_t, SysError> DiskBufferWriter::flush() {
  if (len_ == 0) return 0;
  std::size_t n = len_;
  if (auto ok = append_buffer(); !ok) return std::unexpected(ok.error());
  return n;
}

}  // namespace fanrun
