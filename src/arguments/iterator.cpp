// Placeholder until this module is built.
#include "arguments/iterator.hpp"
namespace fanrun {
std::expected<InputIterator, FileErr> InputIterator::create(std::uint64_t) { return std::unexpected(FileErr{FileErr::Path{}}); }
InputIterator::Step InputIterator::next() { return End{}; }
}  // namespace fanrun
