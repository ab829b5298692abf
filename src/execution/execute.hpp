#pragma once
// Taking the next input of the run under the shared iterator's mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "arguments/iterator.hpp"
#include "base/streams.hpp"

namespace fanrun {

struct SharedIterator {
  explicit SharedIterator(InputIterator it) : iterator(std::move(it)) {}
  std::mutex mutex;
  InputIterator iterator;
};

// The reference count is shared_ptr's: the iterator and its file go with the last holder.
using SharedIteratorHandle = std::shared_ptr<SharedIterator>;

struct NextInput {
  std::string input;
  std::uint64_t job_id;
};

namespace execute {
// The next input and its job id, or nothing at the end or after a reported read failure.
std::optional<NextInput> attempt_next(SharedIterator& shared, Stream& err);
}  // namespace execute

}  // namespace fanrun
