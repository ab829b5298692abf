// Placeholder until this module is built.
#include "arguments/options.hpp"
namespace fanrun {
std::expected<std::size_t, ParseErr> apply_option(Args&, std::span<const char* const>, std::size_t index) { return index + 1; }
}  // namespace fanrun
