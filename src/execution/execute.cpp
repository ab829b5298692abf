#include "execution/execute.hpp"

#include <type_traits>
#include <variant>

#include "base/quote.hpp"

namespace fanrun::execute {

std::optional<NextInput> attempt_next(SharedIterator& shared, Stream& err) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  std::uint64_t job_id = shared.iterator.curr();
  InputIterator::Step step = shared.iterator.next();
  return std::visit(
      [&](auto& outcome) -> std::optional<NextInput> {
        using Outcome = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<Outcome, std::string>) {
          return NextInput{std::move(outcome), job_id};
        } else if constexpr (std::is_same_v<Outcome, InputIterator::ReadFailure>) {
          // Still under the iterator's mutex: the lock order is iterator, then standard error.
          std::string line = "fanrun: input file read error: ";
          line.append(quote_path(outcome.path)).append(": ").append(error_text(outcome.error));
          line.push_back('\n');
          Stream::Guard guard = err.lock();
          guard.write(line);  // nothing to do about a failed report
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      step);
}

}  // namespace fanrun::execute
