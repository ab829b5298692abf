// Placeholder until this module is built.
#include "execution/execute.hpp"
namespace fanrun::execute {
std::optional<NextInput> attempt_next(SharedIterator&, Stream&) { return std::nullopt; }
}  // namespace fanrun::execute
