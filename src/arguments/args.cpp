// Placeholder until this module is built.
#include "arguments/args.hpp"
namespace fanrun {
std::expected<InputIterator, ParseErr> Args::parse(std::span<const char* const>) {
  return std::unexpected(ParseErr{ParseErr::NoArguments{}});
}
}  // namespace fanrun
