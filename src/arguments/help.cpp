// Placeholder until this module is built.
#include "arguments/help.hpp"
namespace fanrun {
std::string_view help_text() { return {}; }
std::string_view version_text() { return {}; }
}  // namespace fanrun
