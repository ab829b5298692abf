#include "arguments/disk_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.hpp"

namespace fanrun {

std::expected<DiskBufferWriter, SysError> DiskBuffer::write() && {
  int fd =
      retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(SysError::last());
  ::close(fd);
  return DiskBufferWriter(std::move(path));
}

std::expected<void, SysError> DiskBufferWriter::append(std::string_view bytes) const {
  Fd opened;
  int fd = fd_;
  if (fd < 0) {
    // Never O_CREAT: a data file removed during the run is not made again.
    opened =
        Fd(retry_on_eintr([&] { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }));
    if (!opened) return std::unexpected(SysError::last());
    fd = opened.get();
  }
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(SysError::last());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, SysError> DiskBufferWriter::append_buffer() {
  if (auto ok = append(std::string_view(data_.get(), len_)); !ok) return ok;
  len_ = 0;
  return {};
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
  return append(bytes);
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
