// Placeholder until this module is built.
#include "arguments/gridwalk.hpp"
namespace fanrun::gridwalk {
std::vector<std::string_view> list_views(const std::vector<std::string>&) { return {}; }
Combinations::Combinations(std::vector<std::vector<std::string_view>>) {}
std::optional<std::vector<std::string_view>> Combinations::next() { return std::nullopt; }
}  // namespace fanrun::gridwalk
