#pragma once
// The run-time reader of "unprocessed": hands out its first `total` lines, each once, in file
// order, through fixed 8192-byte blocks and a table of line ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "arguments/errors.hpp"
#include "execution/fd.hpp"

namespace fanrun {

struct DiskBufferReader {
  std::unique_ptr<char[]> data;  // the current block; grows only for a line longer than a block
  std::size_t capacity = 0;
  std::size_t len = 0;
  Fd file;
  std::string path;
};

class InputIterator {
 public:
  struct End {};
  struct ReadFailure {
    std::string path;
    SysError error;
  };
  using Step = std::variant<std::string, End, ReadFailure>;

  // Opens "unprocessed" (its path built afresh) and reads the first block.
  static std::expected<InputIterator, FileErr> create(std::uint64_t total);

  // Exclusive access required: the caller holds the iterator's mutex.
  Step next();

  std::uint64_t total() const { return total_; }

 private:
  InputIterator() = default;

  std::uint64_t total_ = 0;
  std::uint64_t curr_ = 0;
  std::size_t line_index_ = 0;
  std::uint64_t end_id_ = 0;
  std::size_t tail_ = 0;
  DiskBufferReader reader_;
  std::unique_ptr<std::array<std::size_t, 4096>> ends_;
  // (implementation may add private state)
};

}  // namespace fanrun
