#pragma once
// The only way data files are written: an 8192-byte in-memory buffer appended to its file when
// the next bytes would not fit, and on flush. A record enters it whole or not at all. A data
// file whose name is gone is made again; one replaced by a symbolic link or anything but a
// regular file is refused. No descriptor stays open between appends, except that of a file a
// short write cut a record in, while the rest of that record waits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "arguments/errors.hpp"
#include "base/fd.hpp"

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
  // with the next append (a record longer than the buffer included), but only into the file it
  // was cut in: when the name has come to name another file, the rest is dropped.
  std::expected<void, SysError> write_record(std::initializer_list<std::string_view> pieces);
  // Appends what is buffered; the number of bytes appended (0 without opening the file).
  std::expected<std::size_t, SysError> flush();

  const std::string& path() const { return path_; }

 private:
  friend struct DiskBuffer;
  // Opens (with `flags` added to create) and closes the file, then gives an empty writer.
  static std::expected<DiskBufferWriter, SysError> open(std::string path, int flags);
  explicit DiskBufferWriter(std::string path)
      : data_(std::make_unique<char[]>(capacity)),
        ends_(std::make_unique_for_overwrite<std::uint16_t[]>(capacity)),
        path_(std::move(path)) {}
  // The descriptor to append through: the borrowed one, or the file opened by its name into
  // `opened`.
  std::expected<int, SysError> target(Fd& opened) const;
  // Appends `rest_` and then the buffer; the number of bytes appended.
  std::expected<std::size_t, SysError> append_pending();
  // Removes the first `n` buffered bytes and the ends of the records among them; true when
  // `n` falls inside a record, whose rest then leads the buffer.
  bool discard_front(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
  // Where each record in `data_` ends, in order: `records_` of them, none empty, so at most
  // one per byte. After a cut, the first one ends the cut record's rest.
  std::unique_ptr<std::uint16_t[]> ends_;
  std::size_t records_ = 0;
  // What a short write left of a record longer than the buffer: it reaches the file before the
  // buffer's bytes, which all came after it.
  std::string rest_;
  // The file a short write cut a record in, while its rest (all of `rest_`, else the first
  // record of `data_`) waits. Held open so that no new file can take its identity.
  Fd cut_in_;
  std::string path_;
  int fd_ = -1;  // borrowed; -1: the file is opened by its path for every append
};

}  // namespace fanrun
