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
#include "base/fd.hpp"

namespace fanrun {

// The current block of "unprocessed" and the file it comes from, open for the whole run.
struct DiskBufferReader {
  std::unique_ptr<char[]> data;  // the current block; grows only for a line longer than a block
  std::size_t capacity = 0;
  std::size_t len = 0;  // valid bytes at the front of `data`
  Fd file;
  std::string path;  // kept for error reports
};

class InputIterator {
 public:
  static constexpr std::size_t block_size = 8192;
  // Entry 0 of the table is the start of the block, so a block records at most 4095 lines.
  static constexpr std::size_t table_size = 4096;

  struct End {};
  struct ReadFailure {
    std::string path;
    SysError error;
  };
  using Step = std::variant<std::string, End, ReadFailure>;

  // Takes over the run's open "unprocessed" and reads its first block from the descriptor's
  // offset on. `path` only names the file in error reports.
  static std::expected<InputIterator, FileErr> create(Fd file, std::string path,
                                                      std::uint64_t total);

  // Exclusive access required: the caller holds the iterator's mutex.
  Step next();

  std::uint64_t total() const { return total_; }
  // The number of inputs handed out so far: the job id of the next one.
  std::uint64_t curr() const { return curr_; }

 private:
  InputIterator() = default;

  // Reads behind the valid bytes until the block is full or the file ends; true at its end.
  std::expected<bool, SysError> fill();
  // Records the line ends of the block, at most table_size - 1 of them.
  void scan();
  // Starts a new block with the bytes not yet handed out; false when the file holds no
  // further complete line.
  std::expected<bool, SysError> refill();

  std::uint64_t total_ = 0;
  std::uint64_t curr_ = 0;
  std::size_t line_index_ = 0;  // entry of the table that gives the next line of the block
  std::uint64_t end_id_ = 0;    // value of curr_ at which the block is used up
  std::size_t lines_ = 0;       // complete lines recorded in the block
  std::size_t carry_ = 0;       // offset of the bytes after the last recorded line end
  DiskBufferReader reader_;
  std::unique_ptr<std::array<std::size_t, table_size>> ends_;
};

}  // namespace fanrun
