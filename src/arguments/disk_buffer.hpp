#pragma once
// The only way data files are written: an 8192-byte in-memory buffer appended to its file when
// the next bytes would not fit, and on flush. A record enters it whole or not at all. No
// descriptor stays open between appends. A data file whose name is gone is made again; one
// replaced by a symbolic link or anything but a regular file is refused.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "arguments/errors.hpp"

namespace fanrun {

class DiskBufferWriter;

struct DiskBuffer {
  std::string path;
  // Creates the file when missing (never truncates it) and gives an empty writer.
  std::expected<DiskBufferWriter, SysError> write() &&;
  // The same, but empties a file that already holds something: the first open of a run.
  std::expected<DiskBufferWriter, SysError> write_emptied() &&;
};

class DiskBufferWriter {
 public:
  static constexpr std::size_t capacity = 8192;

  // A writer that appends through `fd`, which the caller keeps open for the writer's life,
  // instead of reopening the file by name: the bytes reach that very file even when its name
  // has been taken over meanwhile. `path` only names it in error reports.
  static DiskBufferWriter through(int fd, std::string path) {
    DiskBufferWriter writer(std::move(path));
    writer.fd_ = fd;
    return writer;
  }

  std::expected<void, SysError> write(std::string_view bytes) { return write_record({bytes}); }
  std::expected<void, SysError> write_byte(char byte) {
    return write_record({std::string_view(&byte, 1)});
  }
  // Takes the pieces, in order, as one record: whole, or not at all when they do not fit and
  // the append that would make room fails. So the file only ever holds whole records, except
  // the one a short write cut, whose rest stays in the writer and goes on from where it stopped
  // with the next append (a record longer than the buffer included).
  std::expected<void, SysError> write_record(std::initializer_list<std::string_view> pieces);
  // Appends what is buffered; the number of bytes appended (0 without opening the file).
  std::expected<std::size_t, SysError> flush();

  const std::string& path() const { return path_; }

 private:
  friend struct DiskBuffer;
  // Opens (with `flags` added to create) and closes the file, then gives an empty writer.
  static std::expected<DiskBufferWriter, SysError> open(std::string path, int flags);
  explicit DiskBufferWriter(std::string path)
      : data_(std::make_unique<char[]>(capacity)), path_(std::move(path)) {}
  // Appends the pieces one after another; `written` tells how much reached the file, also when
  // the append fails.
  std::expected<void, SysError> append(std::span<const std::string_view> pieces,
                                       std::size_t& written) const;
  // Appends `rest_` and then the buffer.
  std::expected<void, SysError> append_pending();

  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
  // What a short write left of a record longer than the buffer: it reaches the file before the
  // buffer's bytes, which all came after it.
  std::string rest_;
  std::string path_;
  int fd_ = -1;  // borrowed; -1: the file is opened by its path for every append
};

}  // namespace fanrun
