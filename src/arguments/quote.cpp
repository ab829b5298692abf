// Placeholder until this module is built.
#include "arguments/errors.hpp"
#include "arguments/printable.hpp"
namespace fanrun {
bool is_printable(char32_t) { return true; }
std::string quote_path(std::string_view path) { return '"' + std::string(path) + '"'; }
}  // namespace fanrun
