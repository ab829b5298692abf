#include "arguments/iterator.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "base/utf8.hpp"

namespace fanrun {

std::expected<InputIterator, FileErr> InputIterator::create(Fd file, std::string path,
                                                            std::uint64_t total) {
  InputIterator it;
  it.reader_.data = std::make_unique<char[]>(block_size);
  it.reader_.capacity = block_size;
  it.reader_.file = std::move(file);
  it.reader_.path = std::move(path);
  it.ends_ = std::make_unique<std::array<std::size_t, table_size>>();
  it.ends_->fill(0);
  if (auto filled = it.fill(); !filled) {
    // The descriptor goes with `it`.
    return std::unexpected(FileErr{FileErr::Read{std::move(it.reader_.path), filled.error()}});
  }
  it.scan();
  it.total_ = total;
  return it;
}

std::expected<bool, SysError> InputIterator::fill() {
  DiskBufferReader& r = reader_;
  while (r.len < r.capacity) {
    ssize_t n = retry_on_eintr(
        [&] { return ::read(r.file.get(), r.data.get() + r.len, r.capacity - r.len); });
    if (n < 0) return std::unexpected(SysError::last());
    if (n == 0) return true;
    r.len += static_cast<std::size_t>(n);
  }
  return false;
}

void InputIterator::scan() {
  const char* data = reader_.data.get();
  std::array<std::size_t, table_size>& ends = *ends_;
  std::size_t count = 0;
  std::size_t from = 0;
  // A full table cuts the block; what follows is carried like a partial line.
  while (count + 1 < table_size && from < reader_.len) {
    const void* found = std::memchr(data + from, '\n', reader_.len - from);
    if (!found) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    ends[++count] = at;
    from = at + 1;
  }
  lines_ = count;
  carry_ = count > 0 ? ends[count] + 1 : 0;
  line_index_ = 0;
  end_id_ += count;
}

std::expected<bool, SysError> InputIterator::refill() {
  DiskBufferReader& r = reader_;
  // The carried bytes move to the front first and the block counts as empty of lines, so a
  // read that fails below leaves them (and whatever it read before failing) for the retry.
  std::size_t carried = r.len - carry_;
  if (r.capacity > block_size && carried <= block_size) {
    // The long line that needed a larger block is gone: back to the fixed block.
    auto block = std::make_unique<char[]>(block_size);
    std::memcpy(block.get(), r.data.get() + carry_, carried);
    r.data = std::move(block);
    r.capacity = block_size;
  } else if (carry_ > 0) {
    std::memmove(r.data.get(), r.data.get() + carry_, carried);
  }
  r.len = carried;
  carry_ = 0;
  lines_ = 0;
  line_index_ = 0;

  while (true) {
    std::expected<bool, SysError> ended = fill();
    if (!ended) return std::unexpected(ended.error());
    scan();
    if (lines_ > 0) return true;
    if (*ended) return false;
    // A full block without a line feed: the line is longer than the block, so the block grows
    // until the line fits whole.
    std::size_t capacity = r.capacity * 2;
    auto block = std::make_unique<char[]>(capacity);
    std::memcpy(block.get(), r.data.get(), r.len);
    r.data = std::move(block);
    r.capacity = capacity;
  }
}

InputIterator::Step InputIterator::next() {
  if (curr_ == total_) return End{};
  if (curr_ == end_id_) {
    std::expected<bool, SysError> refilled = refill();
    if (!refilled) return ReadFailure{reader_.path, refilled.error()};
    // The file ended before `total` lines: changed from outside, nothing more to hand out.
    if (!*refilled) return End{};
  }
  const std::array<std::size_t, table_size>& ends = *ends_;
  std::size_t k = line_index_;
  std::size_t start = k == 0 ? 0 : ends[k] + 1;
  std::size_t stop = ends[k + 1];
  ++line_index_;
  ++curr_;
  return utf8::to_lossy(std::string_view(reader_.data.get() + start, stop - start));
}

}  // namespace fanrun
